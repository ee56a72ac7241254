/*
 * Filters a message of the random-number layer and hands what survives to the default journal. The
 * severity is remapped first, then held against the threshold, and after that one of two
 * count-downs is consulted. The settings are looked up again on a later message, since this code
 * keeps no result between calls.
 */
#include "random/messages.h"

#include "engine/journal.h"
#include "engine/kernel_access.h"
#include "random/settings.h"

namespace {

constexpr char16_t kSeveritySetting[] = u"OSENV.VORN_RNG_SEVERITY";
constexpr char16_t kThresholdSetting[] = u"OSENV.VORN_RNG_MESSAGES";
constexpr char16_t kNoteLimitSetting[] = u"OSENV.VORN_RNG_NOTE_LIMIT";
constexpr char16_t kErrorLimitSetting[] = u"OSENV.VORN_RNG_ERROR_LIMIT";
constexpr int64_t kInitialLimit = 100;

// No word here gives RNG_SEV_NONE, because a message of severity 9 would pass every threshold,
// NONE included.
constexpr RngKeyword kSeverityWords[] = {
    {u"ERROR", RNG_SEV_ERROR}, {u"ERRORS", RNG_SEV_ERROR},  {u"WARN", RNG_SEV_WARNING},
    {u"WARNING", RNG_SEV_WARNING}, {u"WARNINGS", RNG_SEV_WARNING}, {u"NOTE", RNG_SEV_NOTE},
    {u"NOTES", RNG_SEV_NOTE}, {u"YES", RNG_SEV_NOTE}, {u"INFO", RNG_SEV_INFO},
    {u"ALL", RNG_SEV_ALL},
};

// The threshold's keywords: the severities and two that silence everything.
constexpr RngKeyword kThresholdWords[] = {
    {u"NO", RNG_SEV_NONE}, {u"NONE", RNG_SEV_NONE}, {u"ERROR", RNG_SEV_ERROR},
    {u"ERRORS", RNG_SEV_ERROR}, {u"WARN", RNG_SEV_WARNING}, {u"WARNING", RNG_SEV_WARNING},
    {u"WARNINGS", RNG_SEV_WARNING}, {u"NOTE", RNG_SEV_NOTE}, {u"NOTES", RNG_SEV_NOTE},
    {u"YES", RNG_SEV_NOTE}, {u"INFO", RNG_SEV_INFO}, {u"ALL", RNG_SEV_ALL},
};

template <size_t N>
int32_t lookUp(const char16_t* key, int32_t fallback, const RngKeyword (&words)[N])
{
    return zemnrlookList(key, 0, fallback, words, static_cast<int32_t>(N));
}

}  // namespace

Status rngReportMessageV(int32_t severity, Status status, va_list args)
{
    KernelOps* kernel = engKernel();
    Journal* journal = kernel ? kernel->defaultJournal : nullptr;
    if (!journal) return 0;
    // An INFO message (1) with this setting at ERROR becomes 4, so it passes the default threshold
    // and draws on the error count-down.
    if (severity < RNG_SEV_NOTE) severity = lookUp(kSeveritySetting, severity, kSeverityWords);
    if (severity < lookUp(kThresholdSetting, RNG_SEV_ERROR, kThresholdWords)) return 0;
    int32_t level = severity;
    if (severity <= RNG_SEV_NOTE) {
        // Consulted after the threshold, so a message dropped there does not use up the count.
        if (zemnrlimit(kNoteLimitSetting, 0, kInitialLimit) < 0) return 0;
        level = RNG_SEV_NOTE;
    } else if (zemnrlimit(kErrorLimitSetting, 0, kInitialLimit) < 0) {
        return 0;
    }
    const Status result = journal->issueMessage(journal, level, status, args);
    // Reported directly instead of through this function, so the threshold and count-downs above
    // are not applied to a journal failure.
    if (result != 0) engIssueMessage(journal, SEV_ERROR, result);
    return result;
}

Status rngReportMessage(int32_t severity, Status status, ...)
{
    va_list args;
    va_start(args, status);
    const Status result = rngReportMessageV(severity, status, args);
    va_end(args);
    return result;
}
