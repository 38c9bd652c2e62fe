// Splitting texts into tokens, column extraction and token counting.
#include "mystds/mystds.h"
