// Tolerant float and angle comparison, circular means, distances.
#include "mystds/mystds.h"
