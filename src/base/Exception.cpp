// Compiled once so the header is checked on its own.
#include "base/Exception.h"
