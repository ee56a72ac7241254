// Host journals turn the engine's statuses into the catalog's texts once the catalog
// is registered, and into a line naming the code otherwise.
#include <gtest/gtest.h>

#include <cstdarg>
#include <string>

#include "minihost/minihost.h"

namespace {

// Follows one journal while a catalog is opened and then closed around it, asking for the same
// kinds of text at each stage. The helper turns C varargs into a string by calling the journal
// twice, once with no buffer to learn the length and once to fill a string of that size.
std::u16string formatMessage(Journal* journal, Status status, ...)
{
    va_list args;
    va_start(args, status);
    // A va_list that a callee has read cannot be reused, so measuring gets its own copy and args
    // still stands at the first insert for the second call.
    va_list measure;
    va_copy(measure, args);
    int64_t length = 0;
    journal->formatMessage(journal, status, nullptr, 0, &length, measure);
    va_end(measure);
    // The length leaves out the terminator, so there is room for one more unit until the resize
    // drops it.
    std::u16string text(static_cast<size_t>(length) + 1, u'\0');
    journal->formatMessage(journal, status, text.data(), length + 1, &length, args);
    va_end(args);
    text.resize(static_cast<size_t>(length));
    return text;
}

TEST(JournalCatalog, EngineStatusesResolveOnlyThroughARegisteredCatalog)
{
    Journal* journal = mh::createJournal("test", mh::Echo::None);
    const Status levels = msgStatus(24);  // VARNIX_MULTITOBIN
    EXPECT_EQ(formatMessage(journal, levels, 1, "y", 2, 3), u"Status 0x82BFC818.");

    mh::CatalogLibrary catalog;
    std::string error;
    ASSERT_TRUE(mh::openCatalog(catalog, journal, error)) << error;
    EXPECT_EQ(formatMessage(journal, levels, 1, "y", 2, 3),
              u"The response variable y has less than three levels (2). A binary distribution is assumed in model 3.");
    EXPECT_EQ(formatMessage(journal, msgStatus(203), 5, "Color"),
              u"WARNING: Class levels for Color are not printed because of excessive size.");
    EXPECT_EQ(formatMessage(journal, msgStatus(17)), u"Status 0x82BFC811.");  // a gap of the catalog
    EXPECT_EQ(formatMessage(journal, HOST_NOT_FOUND), u"The message number is not in the catalog.");

    mh::closeCatalog(catalog);
    EXPECT_EQ(formatMessage(journal, msgStatus(1)), u"Status 0x82BFC801.");
    // Formatting only returns text; none of the calls above may add a line.
    EXPECT_TRUE(mh::journalLines(journal).empty());
    journal->release(journal);
}

}  // namespace
