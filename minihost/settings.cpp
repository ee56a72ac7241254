// Host settings: typed values by name. A name beginning with "OSENV." that has no
// value of its own reads the environment variable named by the rest.
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <map>
#include <mutex>
#include <string>
#include <thread>

#include "minihost/internal.h"
#include "minihost/minihost.h"

namespace mh {
namespace {

// A default-constructed one is an integer with no bytes, so whoever fills it sets both fields
// together: type says how the bytes are to be read, and nothing in the bytes themselves does.
struct Setting {
    int32_t type = NV_INTEGER;
    std::string bytes;  // the value as stored: 8 bytes for numbers, UTF-16 units for text
};

// Guards the map behind store() and g_prefixMode. It is not recursive, so code holding it must not
// call lookup or the setters here.
std::mutex g_lock;
bool g_prefixMode = false;

// Callers hold g_lock while they use the returned map. The initial entry is made once, on the
// first call, so a later removal of host.cpucount lasts.
std::map<std::u16string, Setting>& store()
{
    static std::map<std::u16string, Setting> settings = [] {
        std::map<std::u16string, Setting> initial;
        // The library returns 0 when it cannot tell the count, and 0 is then the value stored.
        int64_t cpus = static_cast<int64_t>(std::thread::hardware_concurrency());
        Setting s;
        s.bytes.assign(reinterpret_cast<const char*>(&cpus), sizeof cpus);
        initial[u"host.cpucount"] = s;
        return initial;
    }();
    return settings;
}

// T is named by each caller, int64_t or double, so that the value takes exactly the 8 bytes that
// readers of a number expect.
template <typename T>
Setting numberSetting(int32_t type, T value)
{
    Setting s;
    s.type = type;
    s.bytes.assign(reinterpret_cast<const char*>(&value), sizeof value);
    return s;
}

// Reads an environment fallback; false when there is none.
bool fromEnvironment(const std::u16string& key, Setting& out)
{
    // The match is case-sensitive, and the rest of the key is the variable's name: OSENV.HOME
    // reads HOME. The result is not stored, so each lookup reads the environment again.
    static const std::u16string prefix = u"OSENV.";
    if (key.compare(0, prefix.size(), prefix) != 0) return false;
    const char* value = std::getenv(narrow(key.substr(prefix.size())).c_str());
    if (!value) return false;
    const std::u16string text = widen(value);
    out.type = NV_TEXT;
    out.bytes.assign(reinterpret_cast<const char*>(text.data()), text.size() * sizeof(char16_t));
    return true;
}

// Converts a text value to the number asked for, when it reads as one exactly.
bool textAsNumber(const Setting& s, int32_t type, Setting& out)
{
    std::u16string units(reinterpret_cast<const char16_t*>(s.bytes.data()), s.bytes.size() / sizeof(char16_t));
    const std::string text = narrow(units);
    // Without this test an empty text would pass the check of *end below and read as 0.
    if (text.empty()) return false;
    char* end = nullptr;
    if (type == NV_INTEGER) {
        errno = 0;
        long long v = std::strtoll(text.c_str(), &end, 10);
        // The whole text must be used up: "42" gives 42, while "42x" and "1.5" stop early and are
        // refused. errno is cleared beforehand because strtoll sets it on overflow but never
        // resets it.
        if (*end || errno == ERANGE) return false;
        out = numberSetting<int64_t>(NV_INTEGER, v);
        return true;
    }
    double v = std::strtod(text.c_str(), &end);
    if (*end) return false;
    out = numberSetting<double>(NV_DOUBLE, v);
    return true;
}

// Copies the setting out under the lock, so the caller can use it after another thread changes or
// removes the entry. A keyLength of 0 or less means the key ends at its null unit.
bool lookup(const char16_t* key, int64_t keyLength, Setting& out)
{
    if (!key) return false;
    const std::u16string name = keyLength > 0 ? std::u16string(key, static_cast<size_t>(keyLength)) : std::u16string(key);
    {
        std::lock_guard<std::mutex> guard(g_lock);
        auto it = store().find(name);
        if (it != store().end()) {
            out = it->second;
            return true;
        }
    }
    return fromEnvironment(name, out);
}

}  // namespace

void setSetting(const std::u16string& key, int64_t value)
{
    std::lock_guard<std::mutex> guard(g_lock);
    store()[key] = numberSetting<int64_t>(NV_INTEGER, value);
}

void setSettingDouble(const std::u16string& key, double value)
{
    std::lock_guard<std::mutex> guard(g_lock);
    store()[key] = numberSetting<double>(NV_DOUBLE, value);
}

void setSettingText(const std::u16string& key, const std::u16string& value)
{
    Setting s;
    s.type = NV_TEXT;
    s.bytes.assign(reinterpret_cast<const char*>(value.data()), value.size() * sizeof(char16_t));
    std::lock_guard<std::mutex> guard(g_lock);
    store()[key] = s;
}

void removeSetting(const std::u16string& key)
{
    std::lock_guard<std::mutex> guard(g_lock);
    store().erase(key);
}

void setPrefixMode(bool on)
{
    std::lock_guard<std::mutex> guard(g_lock);
    g_prefixMode = on;
}

bool prefixMode()
{
    std::lock_guard<std::mutex> guard(g_lock);
    return g_prefixMode;
}

uint8_t kernelNameValueExists(KernelOps*, const char16_t* key, int64_t keyLength)
{
    Setting s;
    return lookup(key, keyLength, s) ? 1 : 0;
}

// A stored text converts to a number on request, but a stored number is given only as its own
// type: an integer asked for as a double is refused.
Status kernelNameValueGet(KernelOps*, const char16_t* key, int64_t keyLength, int32_t type, void* value,
                          uint64_t* size)
{
    Setting s;
    if (!lookup(key, keyLength, s)) return STATUS_NO_VALUE;
    if (s.type != type) {
        Setting converted;
        if (s.type != NV_TEXT || type == NV_TEXT || !textAsNumber(s, type, converted)) return STATUS_BAD_ARGUMENT;
        s = converted;
    }
    if (!size) return STATUS_BAD_ARGUMENT;
    // The caller's capacity is saved before *size is overwritten with the bytes needed. A call
    // with a null value thus learns the size: the text "abc" reports 6, with no terminator counted
    // or copied.
    const uint64_t room = *size;
    *size = s.bytes.size();
    if (room < s.bytes.size() || !value) return STATUS_BUFFER_TOO_SMALL;
    std::memcpy(value, s.bytes.data(), s.bytes.size());
    return 0;
}

Status kernelNameValueSet(KernelOps*, const char16_t* key, int64_t keyLength, int32_t, int32_t type,
                          const void* value, int64_t size, uint64_t, uint64_t)
{
    if (!key || !value || size < 0) return STATUS_BAD_ARGUMENT;
    // For text, size counts bytes rather than UTF-16 units, and 0 stores an empty text.
    if ((type == NV_INTEGER || type == NV_DOUBLE) && size != 8) return STATUS_BAD_ARGUMENT;
    if (type != NV_INTEGER && type != NV_DOUBLE && type != NV_TEXT) return STATUS_BAD_ARGUMENT;
    const std::u16string name = keyLength > 0 ? std::u16string(key, static_cast<size_t>(keyLength)) : std::u16string(key);
    Setting s;
    s.type = type;
    s.bytes.assign(static_cast<const char*>(value), static_cast<size_t>(size));
    std::lock_guard<std::mutex> guard(g_lock);
    auto it = store().find(name);
    // An existing entry keeps its type here, unlike in the setSetting functions, which replace
    // value and type alike. Check and store share one hold of the lock, so no other thread can
    // change the type between them.
    if (it != store().end() && it->second.type != type) return STATUS_BAD_ARGUMENT;
    store()[name] = s;
    return 0;
}

}  // namespace mh
