// The updater's build settings. They come from the build (cmake -DVELKIN_UPDATE_…), never from
// code: a release is configured with its own feed and public key, and a build configured with
// none has no key and cannot install updates.
#include "core/updater.h"

#ifndef VELKIN_VERSION
#error "VELKIN_VERSION must be set by the build"
#endif
#ifndef VELKIN_UPDATE_PLATFORM
#error "VELKIN_UPDATE_PLATFORM must be set by the build"
#endif
#ifndef VELKIN_UPDATE_SIGNING_LINE
#error "VELKIN_UPDATE_SIGNING_LINE must be set by the build"
#endif
#ifndef VELKIN_UPDATE_FEED
#define VELKIN_UPDATE_FEED ""
#endif
#ifndef VELKIN_UPDATE_PUBLIC_KEY
#define VELKIN_UPDATE_PUBLIC_KEY ""
#endif

namespace velkin {

const UpdateBuild& thisBuild() {
    static const UpdateBuild build{VELKIN_VERSION, VELKIN_UPDATE_FEED, VELKIN_UPDATE_PUBLIC_KEY, VELKIN_UPDATE_PLATFORM,
                                   VELKIN_UPDATE_SIGNING_LINE};
    return build;
}

}  // namespace velkin
