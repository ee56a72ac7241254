// The two libraries as the host sees them: loaded with dlopen, driven through their exports.
#include <gtest/gtest.h>

#include <cstring>

#include "minihost/minihost.h"

namespace {

using CreateExtensionFn = ExtensionHeader* (*)(KernelOps*, Journal*);

// Each test runs once per library name, on a library loaded for that test alone.
class LibraryTest : public ::testing::TestWithParam<const char*> {
protected:
    void SetUp() override
    {
        std::string error;
        ASSERT_TRUE(mh::loadLibrary(GetParam(), library, error)) << error;
    }
    void TearDown() override { mh::unloadLibrary(library); }
    mh::Library library;
};

TEST_P(LibraryTest, InterfaceVersionAndKernel)
{
    // Start at zero, so a version the export fails to write does not pass for 7 or 1.
    uint64_t major = 0, minor = 0;
    EXPECT_EQ(library.zemextver(mh::kernel(), &major, &minor), 0u);
    EXPECT_EQ(major, 7u);
    EXPECT_EQ(minor, 1u);
    EXPECT_EQ(library.zemextent(mh::kernel()), 0u);
}

TEST_P(LibraryTest, VersionRecordCopiesAreIdentical)
{
    // Different fill patterns: a byte of the record that the library left unwritten would be 0xAB
    // in one copy and 0xCD in the other and fail the comparison. The 8 spare bytes show a write
    // past the end.
    uint8_t first[VERSION_RECORD_BYTES + 8], second[VERSION_RECORD_BYTES + 8];
    std::memset(first, 0xAB, sizeof first);
    std::memset(second, 0xCD, sizeof second);
    EXPECT_EQ(library.zemvercn1(first), 0u);
    EXPECT_EQ(library.zemvercn1(second), 0u);
    EXPECT_EQ(std::memcmp(first, second, VERSION_RECORD_BYTES), 0);
    EXPECT_EQ(first[VERSION_RECORD_BYTES], 0xAB);  // nothing written past the record

    VersionRecord record;
    // Copied out because a byte array need not have the record's alignment.
    std::memcpy(&record, first, sizeof record);
    for (const char* slot : record.unused) EXPECT_EQ(slot, nullptr);
    EXPECT_STREQ(record.group, "ferrant");
    EXPECT_STREQ(record.group2, "ferrant");
    EXPECT_STREQ(record.versionWord, "version");
    EXPECT_STREQ(record.separator, "::");
    EXPECT_STREQ(record.empty2, "");
    EXPECT_EQ(std::strlen(record.hotfix), 65u);
    // Only the 27 characters of the name are compared; of the 65 in all, the 38 after them may
    // differ between builds. The image description likewise has 26 fixed characters and 39 free
    // ones.
    EXPECT_EQ(std::strncmp(record.hotfix, "VORN_VERSION_HOTFIX_NUMBER=", 27), 0);
    EXPECT_EQ(std::strlen(record.imageDescription), 65u);
    EXPECT_EQ(std::strncmp(record.imageDescription, "VELTROS_IMAGE_DESCRIPTION=", 26), 0);
    EXPECT_GT(record.buildTime, 1600000000u);
    EXPECT_NE(record.buildDate, nullptr);
}

INSTANTIATE_TEST_SUITE_P(BothLibraries, LibraryTest, ::testing::Values("varnix", "quessel"));

class EngineExportTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        std::string error;
        ASSERT_TRUE(mh::loadLibrary("varnix", library, error)) << error;
        library.zemextent(mh::kernel());
        create = reinterpret_cast<CreateExtensionFn>(library.create);
    }
    void TearDown() override
    {
        // Clears a failure still armed when a test ends, so that it cannot strike a creation in a
        // later test.
        mh::failNthAllocation(0);
        mh::failNthPoolCreation(0);
        mh::unloadLibrary(library);
    }
    mh::Library library;
    CreateExtensionFn create = nullptr;
};

TEST_F(EngineExportTest, ExtensionObjectVersionsAndDestroy)
{
    // Pools are counted against this baseline, not against zero, since other live pools may exist
    // in the process.
    const int64_t pools = mh::liveObjects(mh::ObjectKind::Pool);
    ExtensionHeader* object = create(mh::kernel(), nullptr);
    ASSERT_NE(object, nullptr);
    EXPECT_EQ(mh::liveObjects(mh::ObjectKind::Pool), pools + 1);
    uint64_t a = 0, b = 0, c = 0;
    EXPECT_EQ(object->getVersion(object, &a, &b, &c), 0u);
    EXPECT_EQ(a, 7u);
    EXPECT_EQ(b, 1u);
    EXPECT_EQ(c, 1u);
    // The same variables are used again: all three expected values differ from the first call's
    // (7, 1, 1 against 1, 0, 0), so a call that wrote nothing would fail.
    EXPECT_EQ(object->getSecondVersion(object, &a, &b, &c), 0u);
    EXPECT_EQ(a, 1u);
    EXPECT_EQ(b, 0u);
    EXPECT_EQ(c, 0u);
    EXPECT_NE(object->pool, nullptr);
    EXPECT_NE(object->creator, nullptr);
    EXPECT_EQ(object->destroy(object), 0u);
    EXPECT_EQ(mh::liveObjects(mh::ObjectKind::Pool), pools);
}

TEST_F(EngineExportTest, NoPoolWithoutParentReportsNothing)
{
    // The default journal is where a report could go when no parent is given; its line count must
    // not change.
    Journal* host = mh::kernel()->defaultJournal;
    const size_t before = mh::journalLines(host).size();
    mh::failNthPoolCreation(1);
    EXPECT_EQ(create(mh::kernel(), nullptr), nullptr);
    EXPECT_EQ(mh::journalLines(host).size(), before);
}

TEST_F(EngineExportTest, FailuresReportedToParentAsNoMemory)
{
    Journal* parent = mh::createJournal("parent", mh::Echo::None);
    const int64_t pools = mh::liveObjects(mh::ObjectKind::Pool);

    // The failure strikes the first call's only pool creation and is spent there, so the second
    // call gets its pool and goes on to the allocation.
    mh::failNthPoolCreation(1);
    EXPECT_EQ(create(mh::kernel(), parent), nullptr);
    mh::failNthAllocation(1);  // the pool comes, the object does not: the pool is released
    EXPECT_EQ(create(mh::kernel(), parent), nullptr);
    // The first failure made no pool and the second gave its pool back, so the count is where it
    // began.
    EXPECT_EQ(mh::liveObjects(mh::ObjectKind::Pool), pools);

    auto lines = mh::journalLines(parent);
    // One line for each failed creation, with the same status whether the pool or the object was
    // lacking.
    ASSERT_EQ(lines.size(), 2u);
    for (const auto& line : lines) {
        EXPECT_EQ(line.status, HOST_NO_MEMORY);
        EXPECT_EQ(line.severity, SEV_ERROR);
    }
    parent->release(parent);
}

}  // namespace
