// The random-number layer's tests run against the host's kernel, or against a copy
// of it with some services replaced, and read what the kernel's default journal got.
#pragma once
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "engine/kernel_access.h"
#include "minihost/minihost.h"

namespace rngtest {

// Every host setting the layer reads.
inline const char16_t* const kRandomSettings[] = {
    u"OSENV.VORN_RNG_METHOD",     u"nimmet.RNGSEED",           u"OSENV.VORN_RNG_SEVERITY",
    u"OSENV.VORN_RNG_MESSAGES",   u"OSENV.VORN_RNG_NOTE_LIMIT", u"OSENV.VORN_RNG_ERROR_LIMIT",
    u"OSENV.VORN_ZEMNR_DEBUG",
};

class RandomTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        kernel = *mh::kernel();
        engSetKernel(&kernel);
        clearSettings();
        mh::clearJournal(journal());
    }

    void TearDown() override
    {
        clearSettings();
        engSetKernel(mh::kernel());
    }

    static void clearSettings()
    {
        for (const char16_t* key : kRandomSettings) mh::removeSetting(key);
    }

    Journal* journal() { return mh::kernel()->defaultJournal; }
    std::vector<mh::JournalLine> lines() { return mh::journalLines(journal()); }

    // Statuses of the messages issued so far (printed lines have status 0).
    std::vector<Status> issued()
    {
        std::vector<Status> out;
        for (const mh::JournalLine& line : lines())
            if (line.status) out.push_back(line.status);
        return out;
    }

    std::vector<std::string> printed()
    {
        std::vector<std::string> out;
        for (const mh::JournalLine& line : lines())
            if (!line.status) out.push_back(line.text);
        return out;
    }

    // The kernel the engine sees: a copy of the host's, which a test may change.
    KernelOps kernel{};
};

}  // namespace rngtest
