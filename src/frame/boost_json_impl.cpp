// Boost.JSON's own sources, compiled into the library where no prebuilt
// Boost.JSON exists for the target (the Windows cross build). Exactly one
// translation unit may include this.
#include <boost/json/src.hpp>
