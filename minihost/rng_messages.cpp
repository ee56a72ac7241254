// The host's texts of the random-number message group (status 0x8C7FE800 + number),
// which the random-number layer reports through the kernel's default journal. The
// arguments follow each message's signature: numbers as 64-bit integers or doubles,
// method labels and descriptions as 8-bit text, method names and keys as UTF-16.
#include "minihost/internal.h"
#include "minihost/minihost.h"

namespace mh {

const char16_t* rngMessageText(Status status)
{
    if (status < RNG_STATUS_BASE || status >= RNG_STATUS_BASE + 2048u) return nullptr;
    switch (status - RNG_STATUS_BASE) {
        case 11: return u"The random-number method is unknown; MTHYBRID is used.";
        case 12: return u"The random-number method is not available on this processor; MTHYBRID is used.";
        case 13: return u"The random-number method takes no seed.";
        case 15: return u"The random-number method takes no stream.";
        case 16: return u"The random-number stream was rejected.";
        case 23: return u"The seed %g is ignored because the method %s takes no seed.";
        case 24:
            return u"The seed %g is not an integer from 1 to %llu as the method %s requires; the seed %llu "
                   u"(0x%llx) is used.";
        case 25: return u"The seed %g cannot be brought into the range from 1 to %llu; the derived seed is %g.";
        case 26: return u"The stream %g is ignored because the method %s takes no stream.";
        case 27: return u"The stream %g is not an integer from 0 to %llu as the method %s requires.";
        case 28: return u"The stream %llu exceeds the largest stream %llu of the method %s.";
        case 40: return u"Random numbers come from the %hs method.";
        case 41: return u"Random numbers come from the %hs method with the seed %llu (0x%llx).";
        case 42: return u"Random numbers come from the %hs method with the seed %llu (0x%llx) and the stream %llu (0x%llx).";
        case 81: return u"Random-number method: %hs.";
        case 82: return u"The %hs method keeps %llu bytes of state.";
        case 200: return u"The value '%.*s' of the setting %.*s is not an integer from %lli to %lli.";
        case 201: return u"The value '%.*s' of the setting %.*s is not one of its keywords.";
        case 202: return u"The count of the setting %.*s has run out; further such messages are suppressed.";
        default: return nullptr;
    }
}

}  // namespace mh
