#include "classlib/exceptions.h"

// The classes are header-only today; this unit anchors the library.
namespace classlib {}
