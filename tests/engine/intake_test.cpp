// Reading the data and levelizing the responses: binary or multinomial by the level
// count, the event level, and what the read leaves behind when it stops.
#include <gtest/gtest.h>

#include <cstring>

#include "catalog/messages.h"
#include "common/journal.h"
#include "engine/data_access.h"
#include "engine/levelize.h"
#include "engine/observations.h"
#include "engine/status_codes.h"
#include "host/executor.h"
#include "tests/engine/intake_fixture.h"

namespace {

using enginetest::IntakeTest;
using Messages = std::vector<std::pair<int32_t, Status>>;

// Each entry becomes one observation, so a repeated level adds a row and not a level. The trials
// column is 5 throughout and x counts the rows from 1: levels {"a", "b"} give the rows a,5,1 and
// b,5,2 under the header.
std::string levelRows(const std::vector<std::string>& levels)
{
    std::string text = "y,n,x\n";
    for (size_t i = 0; i < levels.size(); ++i) text += levels[i] + ",5," + std::to_string(i + 1) + "\n";
    return text;
}

// Naming y both as response and as classification variable is what makes the read levelize it. The
// fields of the default are the variable, the reference level, the event level and whether the
// level order is reversed; with both levels empty, the choice of event is left to the engine.
mh::DataSourceSpec classResponse(const mh::ClassVariableSpec& response = {"y", "", "", false})
{
    mh::DataSourceSpec spec;
    spec.responses = {"y"};
    spec.trials = "n";
    spec.classVariables = {response};
    return spec;
}

// Global because the executor's hook is a plain function pointer and can capture nothing; the test
// sets it to 0 before it reads.
int g_levelRequests = 0;
void* countLevelRequest(EngineInstance*, void*, uint64_t, uint64_t, int32_t, Pool*)
{
    ++g_levelRequests;
    return nullptr;
}

// A response that is not a classification variable must pass through the read without a request
// for levels, a pool, a change of the model or a message.
TEST_F(IntakeTest, ReadWithoutClassificationResponse)
{
    useData("y,x\n1.5,1\n2.5,2\n3,3\n", [] {
        mh::DataSourceSpec spec;
        spec.responses = {"y"};
        return spec;
    }());
    ASSERT_NE(create(), nullptr);
    ExecutorOps executor{};
    executor.getVariableLevels = countLevelRequest;
    // The other hooks of this executor are null. It is attached after create() and detached
    // straight after the read, because it is a local that must not be reachable when the fixture
    // tears the instance down.
    state()->executor = &executor;
    g_levelRequests = 0;
    ModelRecord* m = add(u"m", DIST_NORMAL, design("x"));
    ASSERT_NE(finalize(), nullptr);
    // The pointer itself is kept: comparing addresses after the read shows that the label was not
    // replaced, even by one with equal text.
    const char* label = m->spec.label;
    EXPECT_EQ(read(), 0u);
    state()->executor = nullptr;
    EXPECT_EQ(g_levelRequests, 0);
    EXPECT_EQ(state()->workPool, nullptr);
    EXPECT_EQ(state()->eventLevel, -1);
    EXPECT_EQ(state()->nRead, 3u);
    EXPECT_EQ(state()->runFlags & RUN_READ, RUN_READ);
    EXPECT_EQ(m->spec.dist, DIST_NORMAL);
    EXPECT_EQ(m->spec.label, label);
    EXPECT_TRUE(messages().empty());
    EXPECT_EQ(state()->maxSeverity, 0);
}

TEST_F(IntakeTest, ReadBeforeAnyModel)
{
    ASSERT_NE(create(), nullptr);
    EXPECT_EQ(read(), 0u);  // nothing to finalize or levelize
    EXPECT_EQ(state()->nRead, 4u);
    // Both marks are masked and only RUN_READ may remain: the read counts as done, while an empty
    // model set is not marked final.
    EXPECT_EQ(state()->runFlags & (RUN_READ | RUN_MODELS_FINAL), RUN_READ);
}

// Each case runs a whole cycle of its own: data, instance, a probability model and the model under
// test, finalize, read, destroy. The status, the distribution and the label are checked even where
// the read stops, since a model may already have been changed by then: an undetermined one with
// four levels ends as multinomial although the read fails.
TEST_F(IntakeTest, LevelsByDistribution)
{
    struct Case {
        const char* what;
        std::vector<std::string> levels;
        uint32_t dist;
        // Only the choice of the error depends on this: a binary model with three levels stops
        // with VARNIX_BINTOMULTISTOP when it is set and with VARNIX_NOMULTINOMIAL when it is not.
        bool multinomialAvailable;
        Status status;
        uint32_t distAfter;
        const char* label;  // null: the label the model had
        Messages expected;
        const char* text;   // of the last message, or null
    };
    const std::vector<Case> cases = {
        {"two levels make a multinomial model binary", {"a", "b", "a"}, DIST_MULTINOMIAL, false, 0, DIST_BINARY,
         "Binary", {{SEV_NOTE, msgStatus(VARNIX_MULTITOBIN)}},
         "NOTE: The response variable y has less than three levels (2). A binary distribution is assumed in model 2."},
        {"a binary model with two levels keeps its label", {"a", "b", "b"}, DIST_BINARY, false, 0, DIST_BINARY,
         nullptr, {}, nullptr},
        {"three levels stop a binary model, multinomial available", {"a", "b", "c"}, DIST_BINARY, true,
         msgStatus(VARNIX_BINTOMULTISTOP), DIST_BINARY, nullptr, {{SEV_ERROR, msgStatus(VARNIX_BINTOMULTISTOP)}},
         "ERROR: The response variable y has more than two levels (3). Multinomial models must be specified with "
         "multiple response variables."},
        {"three levels stop a binary model", {"a", "b", "c"}, DIST_BINARY, false, msgStatus(VARNIX_NOMULTINOMIAL),
         DIST_BINARY, nullptr, {{SEV_ERROR, msgStatus(VARNIX_NOMULTINOMIAL)}}, nullptr},
        {"undetermined with two levels becomes binary", {"b", "a"}, DIST_UNDETERMINED, false, 0, DIST_BINARY,
         "Binary", {}, nullptr},
        {"undetermined with four levels becomes multinomial and stops", {"a", "b", "c", "d"}, DIST_UNDETERMINED,
         false, msgStatus(VARNIX_NOLEVMULTI), DIST_MULTINOMIAL, "Multinomial",
         {{SEV_ERROR, msgStatus(VARNIX_NOLEVMULTI)}}, nullptr},
        {"a multinomial model with three levels stops", {"a", "b", "c"}, DIST_MULTINOMIAL, false,
         msgStatus(VARNIX_NOLEVMULTI), DIST_MULTINOMIAL, nullptr, {{SEV_ERROR, msgStatus(VARNIX_NOLEVMULTI)}},
         nullptr},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        useData(levelRows(c.levels), classResponse());
        // Assigned in every round, also to 0, so that no case inherits the flag of the one before.
        options.flags = c.multinomialAvailable ? OPT_MULTINOMIAL_AVAILABLE : 0;
        ASSERT_NE(create(), nullptr);
        // A probability model first, so that the note counts it in the model's position.
        ModelSpec probability = modelSpec(u"p", DIST_MULTINOMIAL, design(""));
        probability.link = LINK_LOGIT;
        probability.isProbabilityModel = 1;
        ASSERT_NE(add(probability), nullptr);
        ModelRecord* m = add(u"m", c.dist, design("x"));
        ASSERT_NE(m, nullptr);
        ASSERT_NE(finalize(), nullptr);
        // Drops whatever the setup wrote, so that the exact comparison of messages below covers
        // the read alone.
        mh::clearJournal(parent);
        const char* label = m->spec.label;
        EXPECT_EQ(read(), c.status);
        EXPECT_EQ(m->spec.dist, c.distAfter);
        if (c.label) {
            EXPECT_STREQ(m->spec.label, c.label);
            EXPECT_EQ(m->spec.labelLength, static_cast<int32_t>(std::strlen(c.label)));
        } else {
            // Compares addresses, so a new copy of the same text would fail here.
            EXPECT_EQ(m->spec.label, label);
        }
        EXPECT_EQ(messages(), c.expected);
        if (c.text) {
            EXPECT_EQ(parentLines().back().text, c.text);
        }
        EXPECT_EQ((state()->runFlags & RUN_READ) != 0, c.status == 0);
        // This model was added as multinomial and must be binary after every case, those that stop
        // included; the levels of y play no part in it.
        EXPECT_EQ(state()->probabilityModel->spec.dist, DIST_BINARY);  // K of 1 or 2
        destroy();
        mh::clearJournal(parent);
    }
}

// The four rows hold three distinct levels, so the expected number of components is 3 and not the
// row count. It has to arrive in the model's specification, in its current count and in the
// component totals of the instance.
TEST_F(IntakeTest, ClusterModelTakesTheLevelCountAsItsComponents)
{
    useData(levelRows({"a", "b", "c", "a"}), classResponse());
    ASSERT_NE(create(), nullptr);
    ModelRecord* m = add(u"m", DIST_MULTINOMIAL_CLUSTER, design("x"));
    ASSERT_NE(m, nullptr);
    ASSERT_NE(finalize(), nullptr);
    // A multinomial cluster model needs count responses, but takes its components first.
    EXPECT_EQ(read(), msgStatus(VARNIX_NOLEVMULTI));
    EXPECT_EQ(m->spec.components, 3);
    EXPECT_EQ(m->currentComponents, 3);
    EXPECT_EQ(state()->componentBounds[0], 3);
    EXPECT_EQ(state()->componentCount, 3);
}

// Only y is a classification variable here. The two levels of y would be fine alone; the second
// response beside it is what stops the read, with a single error and without the read mark.
TEST_F(IntakeTest, LevelizedResponseBesideAnotherStops)
{
    useData("y,y2,x\na,1,1\nb,2,2\n", [] {
        mh::DataSourceSpec spec;
        spec.responses = {"y", "y2"};
        spec.classVariables = {{"y", "", "", false}};
        return spec;
    }());
    ASSERT_NE(create(), nullptr);
    add(u"m", DIST_NORMAL, design("x"));
    ASSERT_NE(finalize(), nullptr);
    EXPECT_EQ(read(), msgStatus(VARNIX_NOMULTICHAR));
    EXPECT_EQ(messages(), (Messages{{SEV_ERROR, msgStatus(VARNIX_NOMULTICHAR)}}));
    EXPECT_EQ(state()->runFlags & RUN_READ, 0u);
}

// The event level of the read and the response value of every observation follow one
// rule, and the value agrees with the response the data source puts in a design row.
TEST_F(IntakeTest, EventLevelAndResponseValueFollowOneRule)
{
    struct Case {
        const char* what;
        std::vector<std::string> levels;
        mh::ClassVariableSpec response;
        // Index into the level table counted from 0, or -1 when no level is the event.
        int32_t eventLevel;
    };
    // Levels are numbered in sorted order and not as they appear: in rows b, a, a the event a has
    // index 0. With two levels a reference makes the other level the event, so reference a gives
    // 1. With three levels the reference's own index is taken, b giving 1, unless an event is
    // named, c giving 2.
    const std::vector<Case> cases = {
        {"neither event nor reference: the second level", {"a", "b", "b"}, {"y", "", "", false}, 1},
        {"reference the first level", {"a", "b", "a"}, {"y", "a", "", false}, 1},
        {"reference the second level", {"a", "b", "a"}, {"y", "b", "", false}, 0},
        {"event the first level", {"b", "a", "a"}, {"y", "", "a", false}, 0},
        {"event the second level", {"b", "a", "a"}, {"y", "", "b", false}, 1},
        {"the order makes the first level the event", {"a", "b", "a"}, {"y", "", "", true}, 0},
        {"three levels: the reference", {"a", "b", "c"}, {"y", "b", "", false}, 1},
        {"three levels: the event", {"a", "b", "c"}, {"y", "b", "c", false}, 2},
        {"three levels without reference", {"a", "b", "c"}, {"y", "", "", false}, -1},
        {"one level: no event level the table has", {"a", "a", "a"}, {"y", "", "", false}, -1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        useData(levelRows(c.levels), classResponse(c.response));
        ASSERT_NE(create(), nullptr);
        // A normal model lets the read succeed for any number of levels; a binary one would stop
        // at the three-level cases.
        ModelRecord* m = add(u"m", DIST_NORMAL, design("x"));
        ASSERT_NE(finalize(), nullptr);
        EXPECT_EQ(read(), 0u);
        EXPECT_EQ(state()->eventLevel, c.eventLevel);
        const VariableInfo* y = state()->responseVariable;
        ASSERT_NE(y, nullptr);
        const bool twoLevels = *y->levelCount <= 2;  // one level: every value 0
        // Binding comes before the loop, which expands each observation into the model's design
        // row.
        ASSERT_EQ(engBindDesignRow(instance, m), 0u);
        const int32_t columns = m->spec.design->columnCount;
        int32_t seen = 0;
        engFirstObservation(instance);
        while (engNextObservation(instance)) {
            ASSERT_EQ(engExpandDesignRow(instance, m), 0u);
            const double value = engObservationResponse(state());
            // The data source puts the response directly behind the design columns, so its index
            // equals the column count.
            const double host = m->designRow[columns];
            // With more than two levels there is no 0 or 1 to give, and both sides must say so
            // with a missing value, also where an event level exists.
            if (!twoLevels) {
                EXPECT_TRUE(engIsMissing(value));
                EXPECT_TRUE(engIsMissing(host));
                continue;
            }
            // The level index is that of the current observation. For rows b, a, a with event a
            // the event level is 0, and the values are 0, 1, 1. With one level the index 0 never
            // equals -1, so each value is 0.
            EXPECT_EQ(value, y->levelIndex == c.eventLevel ? 1.0 : 0.0) << "observation " << seen;
            EXPECT_EQ(value, host) << "observation " << seen;
            ++seen;
        }
        destroy();
        mh::clearJournal(parent);
    }
}

// A data source whose read leaves a warning in its journal and succeeds or fails as told.
DataSourceOps* g_sourceOps = nullptr;
Status g_readResult = 0;

Status readWithWarning(DataSource* source)
{
    // 14 is the length of the text in characters, the space included.
    engPrintText(source->journal, SEV_WARNING, u"source warning", 14);
    return g_readResult;
}

Status querySeverityWarning(DataSource* source, int32_t kind, void* out, uint64_t zero)
{
    // Goes through the saved table, because source->ops is the wrapper while the read runs and
    // calling its query would come straight back here.
    if (kind != DS_QUERY_MAX_SEVERITY) return g_sourceOps->query(source, kind, out, zero);
    *static_cast<int32_t*>(out) = SEV_WARNING;
    return 0;
}

TEST_F(IntakeTest, SourceWarningsRaiseTheSeverityAlsoWhenTheReadFails)
{
    for (const Status result : {Status{0}, HOST_NOT_AVAILABLE}) {
        SCOPED_TRACE(result);
        ASSERT_NE(create(), nullptr);
        add(u"m", DIST_NORMAL, design("x"));
        ASSERT_NE(finalize(), nullptr);
        mh::clearJournal(parent);
        g_sourceOps = source->ops;
        // A copy of the whole table, so that all operations but the two replaced below stay the
        // source's own.
        DataSourceOps wrapped = *source->ops;
        wrapped.readData = readWithWarning;
        wrapped.query = querySeverityWarning;
        g_readResult = result;
        source->ops = &wrapped;
        const Status status = read();
        // Restored before the first assertion: wrapped ends with this round, and a failed ASSERT
        // would otherwise leave the source pointing at it.
        source->ops = g_sourceOps;
        // The source's own failure status is not passed on; the read reports it as
        // VARNIX_ABORT_DATA.
        EXPECT_EQ(status, result == 0 ? 0u : msgStatus(VARNIX_ABORT_DATA));
        EXPECT_EQ(state()->maxSeverity, SEV_WARNING);
        const auto lines = parentLines();
        ASSERT_FALSE(lines.empty());
        // The source's warning must come first in the parent journal, ahead of the error that a
        // failed read adds.
        EXPECT_NE(lines.front().text.find("source warning"), std::string::npos);
        if (result != 0) {
            EXPECT_EQ(lines.back().status, msgStatus(VARNIX_ABORT_DATA));
            EXPECT_EQ(lines.back().severity, SEV_ERROR);
            EXPECT_EQ(state()->runFlags & RUN_READ, 0u);
        }
        destroy();
    }
}

TEST_F(IntakeTest, TheReadIsTimedWhenAsked)
{
    ThreadOptions threads{};
    threads.timing = 1;
    // Set before create(), and threads lives to the end of the test body because the options hold
    // only its address.
    options.threads = &threads;
    ASSERT_NE(create(), nullptr);
    add(u"m", DIST_NORMAL, design("x"));
    ASSERT_NE(finalize(), nullptr);
    EXPECT_EQ(read(), 0u);
    ASSERT_NE(state()->timingTable, nullptr);
    // The read, then the tables it asks for.
    const auto cells = mh::tableCells(state()->timingTable);
    ASSERT_EQ(cells.size(), 2u);
    EXPECT_EQ(cells[0][2], "Variable and effect levelization");
    EXPECT_EQ(cells[1][2], "Result accumulation");
}

TEST_F(IntakeTest, AModelSetThatCannotBeFinalizedStopsTheReadWithItsOwnMessage)
{
    // The read finalizes a set the host did not finalize; its failure is the set's own.
    struct Case {
        const char* what;
        uint32_t dist1, dist2;  // dist2 0: one model
        const char* effects1;
        Status expected;
    };
    const Case cases[] = {
        {"a Poisson model without effects", DIST_POISSON, 0, "", msgStatus(VARNIX_NOENUFFPARMS)},
        {"a multinomial model beside a normal one", DIST_MULTINOMIAL, DIST_NORMAL, "x", msgStatus(VARNIX_NOMIXMULTI)},
        {"the response as an effect", DIST_NORMAL, 0, "x y", msgStatus(VARNIX_EFFECTNOTRESPONSE)},  // reported once
    };
    mh::DataSourceSpec spec;
    spec.responses = {"y", "n"};
    useData("y,n,x\n1,2,0.5\n2,1,1.5\n0,3,2.5\n", spec);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        ASSERT_NE(create(), nullptr);
        const std::string effects = c.effects1;
        ASSERT_NE(add(u"a", c.dist1, design(effects, !effects.empty())), nullptr);
        if (c.dist2) {
            ASSERT_NE(add(u"b", c.dist2, design("x")), nullptr);
        }
        // The test never calls finalize(), so the failure can only arise inside the read.
        EXPECT_EQ(read(), c.expected);
        // Comparing the whole list also proves that the error is written once, and not again by
        // the read that passes it on.
        EXPECT_EQ(messages(), (Messages{{SEV_ERROR, c.expected}}));
        EXPECT_EQ(state()->runFlags & (RUN_READ | RUN_MODELS_FINAL), 0u);
        destroy();
        mh::clearJournal(parent);
    }
}

TEST_F(IntakeTest, DestructionWithdrawsTheDesignRowsLentToTheDataSource)
{
    // The summary pass binds each model's design row at the data source; the designs
    // outlive the instance, and the source lays one out again after it is gone.
    ASSERT_NE(create(), nullptr);
    // Kept in a local because the design is examined after the instance and its model record are
    // gone.
    DesignInfo* d = design("x");
    ASSERT_NE(add(u"m", DIST_NORMAL, d), nullptr);
    ASSERT_NE(finalize(), nullptr);
    ASSERT_EQ(read(), 0u);
    ASSERT_EQ(summarize(), 0u);
    // Without a bound row at this point, the null check after destroy() would prove nothing.
    ASSERT_NE(d->boundRow, nullptr);
    destroy();
    EXPECT_EQ(d->boundRow, nullptr);
    // From here the source is driven directly, with no instance behind it. Had the old binding
    // survived, expanding the row would write into memory that went with the instance.
    EXPECT_EQ(source->ops->prepareDesign(source, d), 0u);
    source->ops->firstObservation(source);
    ASSERT_NE(source->ops->nextObservation(source), 0);
    EXPECT_EQ(source->ops->expandDesignRow(source, d, 0, 0), 0u);
}

TEST_F(IntakeTest, StepsThatStopTheRead)
{

    // No data source.
    ASSERT_NE(create(), nullptr);
    add(u"m", DIST_NORMAL, design("x"));
    ASSERT_NE(finalize(), nullptr);
    // Removed only after finalize, so that the read itself is the step that finds no source; it is
    // put back before the checks.
    state()->options.dataSource = nullptr;
    EXPECT_EQ(read(), msgStatus(VARNIX_DATAREADFAILED));
    state()->options.dataSource = source;
    EXPECT_EQ(messages(), (Messages{{SEV_ERROR, msgStatus(VARNIX_DATAREADFAILED)}}));
    EXPECT_EQ(state()->runFlags & RUN_READ, 0u);
}

TEST_F(IntakeTest, FailedPoolOfTheLevelTables)
{
    useData(levelRows({"a", "b"}), classResponse());
    ASSERT_NE(create(), nullptr);
    add(u"m", DIST_BINARY, design("x"));
    ASSERT_NE(finalize(), nullptr);
    mh::clearJournal(parent);

    // The read reports it as an error.
    mh::failNthPoolCreation(1);
    EXPECT_EQ(read(), MSG_NOMEMORY);
    // An argument of 0 ends the forced failure, so that later pool creations succeed again.
    mh::failNthPoolCreation(0);
    EXPECT_EQ(messages(), (Messages{{SEV_ERROR, MSG_NOMEMORY}}));
    EXPECT_EQ(state()->runFlags & RUN_READ, 0u);
    mh::clearJournal(parent);

    // The levelization alone leaves the report to its caller and changes no mark.
    state()->maxSeverity = SEV_NOTE;
    const uint32_t flags = state()->runFlags;
    mh::failNthPoolCreation(1);
    EXPECT_EQ(engLevelizeResponse(instance), MSG_NOMEMORY);
    mh::failNthPoolCreation(0);
    EXPECT_TRUE(messages().empty());
    EXPECT_EQ(state()->maxSeverity, SEV_NOTE);
    EXPECT_EQ(state()->runFlags, flags);
    // The same call succeeds once pools can be created, so the failed attempt left nothing that
    // blocks a second one. Levels a and b without event or reference make b the event, index 1.
    EXPECT_EQ(engLevelizeResponse(instance), 0u);
    EXPECT_EQ(state()->eventLevel, 1);
}

// Fails without touching its output arguments; any status other than 0 serves.
Status failTranscode(Transcoder*, const void*, int64_t, void*, int64_t, int64_t*, uint64_t)
{
    return 1;
}

// Two levels turn the multinomial model binary, which calls for a new label, and the conversion of
// that label fails. The distribution has changed by then and stays binary, while the label keeps
// its old address and text.
TEST_F(IntakeTest, FailedLabelConversionKeepsTheOldLabel)
{
    useData(levelRows({"a", "b"}), classResponse());
    ASSERT_NE(create(), nullptr);
    ModelRecord* m = add(u"m", DIST_MULTINOMIAL, design("x"));
    ASSERT_NE(finalize(), nullptr);
    mh::clearJournal(parent);
    const char* label = m->spec.label;
    ASSERT_STREQ(label, "Multinomial");
    Transcoder* encoder = state()->encoder;
    // A copy with one function replaced, so the engine's own converter stays intact and can be put
    // back right after the read.
    Transcoder failing = *encoder;
    failing.transcode = failTranscode;
    state()->encoder = &failing;
    const Status status = read();
    state()->encoder = encoder;
    EXPECT_EQ(status, MSG_NOMEMORY);
    EXPECT_EQ(m->spec.dist, DIST_BINARY);
    EXPECT_EQ(m->spec.label, label);
    EXPECT_STREQ(m->spec.label, "Multinomial");
    // The order matters: the note on the change to binary is written before the label is
    // converted, so it precedes the error.
    EXPECT_EQ(messages(), (Messages{{SEV_NOTE, msgStatus(VARNIX_MULTITOBIN)}, {SEV_ERROR, MSG_NOMEMORY}}));
}

}  // namespace
