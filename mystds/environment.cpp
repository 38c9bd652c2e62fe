// Program search along PATH and the free-memory query.
#include "mystds/mystds.h"
