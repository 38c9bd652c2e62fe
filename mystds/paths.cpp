// Path and directory tests, directory creation and removal, file size.
#include "mystds/mystds.h"
