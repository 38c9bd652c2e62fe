// Keyword lookup in text files and file copy.
#include "mystds/mystds.h"
