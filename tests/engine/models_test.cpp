// The model set: adding, finding and finalizing models against a CSV data source.
#include <gtest/gtest.h>

#include "catalog/messages.h"
#include "engine/models.h"
#include "extension/operations.h"
#include "host/missing.h"
#include "tests/engine/engine_fixture.h"

namespace {

using enginetest::EngineTest;

// Runs the model set through the host's operation table. A test fills options, calls create(),
// adds specifications with add() or addSpec(), ends the set with finalize(), then reads state()
// and the journal. The data source goes into options before create(), so useData() belongs before
// create() or after destroy(), not while an instance is alive on the old source. The journal
// gathers lines until it is cleared, so loops that compare the whole of errors() clear it between
// turns.
class ModelsTest : public EngineTest {
protected:
    void SetUp() override
    {
        // The base class opens a source of its own. It is closed before its file is removed, and
        // the pointer is nulled so that useData() does not close the same source a second time.
        EngineTest::SetUp();
        mh::closeDataSource(source);
        source = nullptr;
        std::remove(csvPath.c_str());
        useData("y,y2,n,x,z,g,c\n"
                "1,2,5,0.5,1,a,p\n"
                "2,1,5,1.5,2,b,q\n"
                "0,3,5,2.5,1,a,r\n"
                "3,0,5,3.5,2,b,p\n",
                {"y"}, "");
    }

    // Replaces the source by one over the given CSV text. The class variables g and c are declared
    // whatever the text holds, so each text passed in carries both columns. Responses and trials
    // vary by test because the rules on multinomial and binomial models depend on them.
    void useData(const std::string& text, std::vector<std::string> responses, std::string trials)
    {
        if (source) mh::closeDataSource(source);
        csvPath = enginetest::writeCsv("models.csv", text);
        mh::DataSourceSpec spec;
        spec.path = csvPath;
        spec.responses = std::move(responses);
        spec.trials = std::move(trials);
        spec.classVariables = {{"g", "", "", false}, {"c", "", "", false}};
        source = mh::openDataSource(spec);
        ASSERT_NE(source, nullptr);
        options.dataSource = source;
        // Taken with the new source already open, so what the source holds is part of the baseline
        // rather than counted as left over.
        before = enginetest::liveObjects();
    }

    // Builds a design against the source that is open now. An empty effects string with the
    // default intercept gives an intercept-only model; with intercept false as well, the design
    // has no effects at all.
    DesignInfo* design(const std::string& effects, bool intercept = true, const std::string& offset = "")
    {
        mh::ModelDesignSpec spec;
        spec.effects = effects;
        spec.intercept = intercept;
        spec.offset = offset;
        return mh::createModelDesign(source, spec);
    }

    // Adds a response model. For k, kMin and kMax, -1 means not given: k = 1 alone fixes one
    // component, while -1, 1, 3 leaves the count open between one and three. The alpha is missing,
    // so none is requested.
    ModelRecord* add(const char16_t* name, uint32_t dist, uint32_t link, DesignInfo* d, int32_t k = 1,
                     int32_t kMin = -1, int32_t kMax = -1)
    {
        ModelSpec spec{};
        spec.dist = dist;
        spec.link = link;
        spec.components = k;
        spec.minComponents = kMin;
        spec.maxComponents = kMax;
        spec.name = const_cast<char16_t*>(name);
        spec.nameLength = static_cast<int64_t>(std::char_traits<char16_t>::length(name));
        spec.design = d;
        spec.alpha = MISSING_DOT;
        return addSpec(spec);
    }
    // A probability model of one component over an empty design.
    ModelSpec probabilitySpec(const char16_t* name)
    {
        ModelSpec p{};
        p.dist = DIST_MULTINOMIAL;
        p.link = LINK_LOGIT;
        p.components = 1;
        p.minComponents = p.maxComponents = -1;
        p.name = const_cast<char16_t*>(name);
        p.nameLength = static_cast<int64_t>(std::char_traits<char16_t>::length(name));
        p.design = design("");
        p.isProbabilityModel = 1;
        return p;
    }
    // Returns the engine's record, which for a name already in the set is the earlier one, or null
    // when the specification is refused.
    ModelRecord* addSpec(const ModelSpec& spec)
    {
        return instance->ops->addModel(instance, &spec);
    }
    // The same operation with a null specification ends the set. It returns the first model of the
    // set on success and null when a check on the whole set fails.
    ModelRecord* finalize() { return instance->ops->addModel(instance, nullptr); }
    // The statuses of all journal lines from note severity upward, in order. Notes and warnings
    // count too, so comparing the whole list also proves that nothing else was reported.
    std::vector<Status> errors() const
    {
        std::vector<Status> out;
        for (const auto& line : parentLines())
            if (line.severity >= SEV_NOTE) out.push_back(line.status);
        return out;
    }
};

// The name is the key of the set. The second add with Poisson and a log link changes nothing: the
// record stays normal and the count stays at one.
TEST_F(ModelsTest, SameNameTwiceGivesTheFirstRecordAndFindWorks)
{
    ASSERT_NE(create(), nullptr);
    ModelRecord* first = add(u"m1", DIST_NORMAL, LINK_IDENTITY, design("x"));
    ASSERT_NE(first, nullptr);
    EXPECT_EQ(add(u"m1", DIST_POISSON, LINK_LOG, design("x")), first);
    EXPECT_EQ(first->spec.dist, DIST_NORMAL);
    EXPECT_EQ(state()->responseModelCount, 1);
    auto find = instance->ops->findModel;
    EXPECT_EQ(find(instance, u"m1", 0), first);  // length 0 measures the name
    // An explicit length bounds the comparison, so of m1x just the first two characters are looked
    // up.
    EXPECT_EQ(find(instance, u"m1x", 2), first);
    EXPECT_EQ(find(instance, u"M1", 0), nullptr);  // case counts
    // The walk starts from null and ends with null, which lets a host loop over the set without
    // knowing its size.
    auto next = instance->ops->nextModel;
    EXPECT_EQ(next(instance, nullptr), first);
    EXPECT_EQ(next(instance, first), nullptr);
    EXPECT_STREQ(first->spec.label, "Normal");
    // Indexes start at 1, not 0.
    EXPECT_EQ(first->modelIndex, 1);
}

// With up to three components the mixture needs mixing probabilities. No probability model was
// added, so finalization appends one with an intercept alone behind the response models.
TEST_F(ModelsTest, DefaultProbabilityModelForMoreThanOneComponent)
{
    ASSERT_NE(create(), nullptr);
    ModelRecord* m = add(u"m", DIST_NORMAL, LINK_IDENTITY, design("x"), -1, 1, 3);
    ASSERT_NE(m, nullptr);
    ASSERT_EQ(finalize(), m);
    ModelRecord* p = state()->probabilityModel;
    ASSERT_NE(p, nullptr);
    EXPECT_EQ(p, m->next);
    EXPECT_EQ(std::u16string(p->spec.name), u"ProbModel");
    EXPECT_EQ(p->spec.dist, DIST_MULTINOMIAL);
    EXPECT_EQ(p->spec.link, LINK_LOGIT);
    EXPECT_EQ(p->spec.flags & MODEL_DEFAULT_PROBABILITY, MODEL_DEFAULT_PROBABILITY);
    EXPECT_STREQ(p->spec.label, "Probability Model");
    ASSERT_EQ(p->spec.design->effectCount, 1);
    // The length is passed explicitly, nine for Intercept, so the comparison does not lean on a
    // terminator behind the effect's name.
    EXPECT_EQ(std::u16string(p->spec.design->effects->firstEffect->name, 9), u"Intercept");
    EXPECT_EQ(state()->componentCountVaries, 1);
    // The bounds hold the maximum first and the minimum second: a range of 1 to 3 is stored as 3,
    // 1.
    EXPECT_EQ(state()->componentBounds[0], 3);
    EXPECT_EQ(state()->componentBounds[1], 1);
    EXPECT_EQ(m->currentComponents, 1);
    // The default probability model has no regressors, so the mixing probabilities are the same
    // for all rows.
    EXPECT_EQ(state()->constantMixing, 1);
    EXPECT_EQ(state()->runFlags & RUN_MODELS_FINAL, RUN_MODELS_FINAL);
    EXPECT_EQ(state()->responseVariable, state()->responses[0]);
}

// A single component has probability one, so there is nothing to model and finalization appends no
// record.
TEST_F(ModelsTest, NoProbabilityModelForOneComponent)
{
    ASSERT_NE(create(), nullptr);
    add(u"m", DIST_NORMAL, LINK_IDENTITY, design("x"));
    ASSERT_NE(finalize(), nullptr);
    EXPECT_EQ(state()->probabilityModel, nullptr);
    EXPECT_EQ(state()->modelType, MTYPE_GLM);
    EXPECT_EQ(state()->estimationMethod, EST_ML);
    EXPECT_EQ(state()->componentCountVaries, 0);
}

// One row of the model type table: the one or two models to add, whether Bayes options are given,
// and the type and estimation method expected after finalization. The text in what is more than a
// trace label, since the constant of the second model is chosen from it.
struct TypeCase {
    const char* what;
    uint32_t dist1;
    double constant1;
    uint32_t dist2;  // 0: one model
    const char* effects;
    bool bayes;
    int32_t type;
    uint32_t method;
};

// The type follows from the whole set, not from one model, so each row gets a fresh instance and
// is judged after finalize().
TEST_F(ModelsTest, ModelTypesAndEstimationMethods)
{
    // Rows differ in one property where possible. One normal without regressors is MTYPE_GLM under
    // maximum likelihood but MTYPE_HOMM under Bayes, and adding x makes it MTYPE_GLM again. The
    // Bayes method varies as well: EST_GIBBS for one normal, EST_AUG_GIBBS for two, EST_METROPOLIS
    // for Poisson beside a constant.
    const TypeCase cases[] = {
        {"one normal, no regressors, ML", DIST_NORMAL, 0, 0, "", false, MTYPE_GLM, EST_ML},
        {"one normal, no regressors, Bayes", DIST_NORMAL, 0, 0, "", true, MTYPE_HOMM, EST_GIBBS},
        {"one normal, regressors, Bayes", DIST_NORMAL, 0, 0, "x", true, MTYPE_GLM, EST_GIBBS},
        {"lognormal with a regressor", DIST_LOGNORMAL, 0, 0, "x", false, MTYPE_HOMR, EST_ML},
        {"zero-inflated Poisson", DIST_POISSON, 0, DIST_CONSTANT, "", false, MTYPE_ZIP, EST_ML},
        {"constant 0.5 falls through", DIST_POISSON, 0, DIST_CONSTANT, "", false, MTYPE_DENS, EST_ML},
        {"hurdle negative binomial", DIST_TRUNCATED_NEGATIVE_BINOMIAL, 0, DIST_CONSTANT, "", false, MTYPE_HNB,
         EST_ML},
        {"zero-inflated Poisson, Bayes", DIST_POISSON, 0, DIST_CONSTANT, "", true, MTYPE_ZIP, EST_METROPOLIS},
        {"two normals with regressors", DIST_NORMAL, 0, DIST_NORMAL, "x", true, MTYPE_HOMR, EST_AUG_GIBBS},
        {"normal and Poisson with regressors", DIST_NORMAL, 0, DIST_POISSON, "x", false, MTYPE_REGM, EST_ML},
        {"two normals, no regressors", DIST_NORMAL, 0, DIST_NORMAL, "", true, MTYPE_HOMM, EST_AUG_GIBBS},
    };
    for (const TypeCase& c : cases) {
        SCOPED_TRACE(c.what);
        // The options keep a pointer to this local, so it is set anew on each turn, to null for
        // maximum likelihood, and destroy() comes before the block ends.
        BayesOptions bayes{};
        bayes.thinning = 1;
        options.bayes = c.bayes ? &bayes : nullptr;
        options.seed = 5;
        ASSERT_NE(create(), nullptr);
        const bool intercept = true;
        ModelRecord* a = add(u"a", c.dist1, LINK_IDENTITY, design(c.effects, intercept));
        ASSERT_NE(a, nullptr);
        if (c.dist2) {
            ModelSpec spec{};
            spec.dist = c.dist2;
            spec.link = LINK_IDENTITY;
            spec.components = 1;
            spec.minComponents = spec.maxComponents = -1;
            // A description containing 0.5 puts the constant at 0.5, any other at 0. That alone
            // separates the two Poisson rows with the same distributions: a constant at 0 gives
            // MTYPE_ZIP, one at 0.5 gives MTYPE_DENS. Rewording a description can therefore change
            // its case.
            spec.constantValue = std::string(c.what).find("0.5") != std::string::npos ? 0.5 : 0.0;
            spec.name = const_cast<char16_t*>(u"b");
            spec.nameLength = 1;
            // A constant has no regression, so its design stays without regressors even in a row
            // that gives effects to the first model.
            spec.design = design(c.dist2 == DIST_CONSTANT ? "" : c.effects);
            spec.alpha = MISSING_DOT;
            ASSERT_NE(addSpec(spec), nullptr);
        }
        ASSERT_NE(finalize(), nullptr);
        EXPECT_EQ(state()->modelType, c.type);
        EXPECT_EQ(state()->estimationMethod, c.method);
        destroy();
    }
}

// A criterion that does not suit the estimation method is replaced with a note instead of failing
// the run: DIC becomes BIC under maximum likelihood, and AIC becomes DIC under Bayes.
TEST_F(ModelsTest, CriterionNotes)
{
    options.criterion = CRIT_DIC;
    ASSERT_NE(create(), nullptr);
    add(u"m", DIST_NORMAL, LINK_IDENTITY, design("x"), -1, 1, 2);
    ASSERT_NE(finalize(), nullptr);
    EXPECT_EQ(state()->options.criterion, CRIT_BIC);
    EXPECT_EQ(errors(), std::vector<Status>{msgStatus(VARNIX_CRITCHANGE_ML)});
    destroy();

    BayesOptions bayes{};
    bayes.thinning = 1;
    options.bayes = &bayes;
    options.seed = 1;
    options.criterion = CRIT_AIC;
    ASSERT_NE(create(), nullptr);
    add(u"m", DIST_NORMAL, LINK_IDENTITY, design("x"), -1, 1, 2);
    add(u"n", DIST_NORMAL, LINK_IDENTITY, design("x"), -1, 1, 3);
    ASSERT_NE(finalize(), nullptr);
    EXPECT_EQ(state()->options.criterion, CRIT_DIC);
    // Two models are in the set, but the criterion belongs to the run, so one note is expected.
    // Counting this status alone keeps the check independent of other journal lines.
    const auto e = errors();
    EXPECT_EQ(std::count(e.begin(), e.end(), msgStatus(VARNIX_CRITCHANGE_BAYES)), 1);  // once per finalization
}

// One specification carries several values that the engine replaces rather than refuses, so the
// record is compared with what was asked for.
TEST_F(ModelsTest, AddingAdjustsSpecifications)
{
    ASSERT_NE(create(), nullptr);
    ModelSpec spec{};
    spec.dist = DIST_GAMMA;
    spec.link = LINK_POWER;
    // A power this close to zero is treated as the limit of the power family, which is the log
    // link.
    spec.linkPower = 1e-9;
    spec.components = 3;
    spec.minComponents = spec.maxComponents = -1;
    // With all parameters shared, several components could not differ from one another, so the
    // three asked for become one, with one set of mean parameters and one of scale parameters.
    spec.flags = MODEL_ALL_SHARED;
    spec.alphaInUse = 1;
    // Levels lie strictly between 0 and 1, so 1.0 itself is out of range and gives way to 0.05
    // with a warning.
    spec.alpha = 1.0;
    spec.name = const_cast<char16_t*>(u"g");
    spec.nameLength = 1;
    spec.design = design("x");
    char label[] = "gammaLabel";
    spec.label = label;
    // The length cuts gammaLabel to gamma. The record's pointer differs from this array, so the
    // terminated text lives in storage apart from the caller's.
    spec.labelLength = 5;
    ModelRecord* m = addSpec(spec);
    ASSERT_NE(m, nullptr);
    EXPECT_EQ(m->spec.link, LINK_LOG);
    EXPECT_EQ(m->spec.components, 1);
    EXPECT_EQ(m->meanSets, 1);
    EXPECT_EQ(m->scaleSets, 1);
    EXPECT_EQ(m->spec.alpha, 0.05);
    EXPECT_STREQ(m->spec.label, "gamma");
    EXPECT_NE(m->spec.label, label);
    EXPECT_EQ(m->labelGiven, 1);
    EXPECT_EQ(errors(), std::vector<Status>{msgStatus(VARNIX_INVALID_ALPHA)});
    // The message speaks of the model by its label, gamma, not by its name, g.
    EXPECT_EQ(parentLines().back().text,
              "WARNING: Invalid specification for the alpha value in model gamma. Alpha levels must be greater than 0 "
              "and less than 1. The default value of 0.05 is used.");

    // Without a label the engine writes one from the distribution and its parameters. The copied
    // label length of 5 plays no part then, as the full text Uniform(-1.5,2) below shows.
    ModelSpec t = spec;
    t.dist = DIST_T;
    t.tDf = 4;
    t.label = nullptr;
    t.alphaInUse = 0;
    t.name = const_cast<char16_t*>(u"t");
    ModelRecord* tm = addSpec(t);
    ASSERT_NE(tm, nullptr);
    EXPECT_STREQ(tm->spec.label, "T(4)");
    ModelSpec u = t;
    u.dist = DIST_UNIFORM;
    u.uniformLower = -1.5;
    u.uniformUpper = 2;
    u.name = const_cast<char16_t*>(u"u");
    ModelRecord* um = addSpec(u);
    ASSERT_NE(um, nullptr);
    EXPECT_STREQ(um->spec.label, "Uniform(-1.5,2)");
}

// A refusal must leave no trace in the counters: the probability model count stays at one and the
// index of the last record does not move.
TEST_F(ModelsTest, SecondProbabilityModelIsRefusedAndCountsStay)
{
    ASSERT_NE(create(), nullptr);
    ModelSpec p = probabilitySpec(u"p1");
    ASSERT_NE(addSpec(p), nullptr);
    const int32_t index = state()->modelsTail->modelIndex;
    p.name = const_cast<char16_t*>(u"p2");
    EXPECT_EQ(addSpec(p), nullptr);
    EXPECT_EQ(state()->probabilityModelCount, 1);
    EXPECT_EQ(state()->modelsTail->modelIndex, index);
    EXPECT_EQ(errors(), std::vector<Status>{msgStatus(VARNIX_TOOMANYPROBMODELS)});
}

TEST_F(ModelsTest, AModelAfterFinalizationIsRefusedWhateverComesNext)
{
    // Each host sequence adds models after the set was finalized and then goes on; the
    // arrays sized at finalization must never be read or written past their end.
    enum class Then { Reset, ReadAndSummarize, FinalizeAgain };
    for (Then then : {Then::Reset, Then::ReadAndSummarize, Then::FinalizeAgain}) {
        SCOPED_TRACE(static_cast<int>(then));
        ASSERT_NE(create(), nullptr);
        ModelRecord* a = add(u"a", DIST_NORMAL, LINK_IDENTITY, design("x"), -1, 1, 2);
        ASSERT_NE(a, nullptr);
        ASSERT_EQ(finalize(), a);
        // Had b been accepted, its maximum of 3 would have raised the upper bound. The check after
        // the switch that it is still 2 shows that the refusal came before any bookkeeping.
        EXPECT_EQ(add(u"b", DIST_NORMAL, LINK_IDENTITY, design("x"), -1, 1, 3), nullptr);
        EXPECT_EQ(add(u"c", DIST_POISSON, LINK_LOG, design("x")), nullptr);
        EXPECT_EQ(add(u"a", DIST_POISSON, LINK_LOG, design("x")), a);  // a name of the set still finds it
        EXPECT_EQ(state()->responseModelCount, 1);
        // One error for b and one for c. The repeated a is silent, because the name lookup answers
        // before the finalized state is judged.
        EXPECT_EQ(errors(),
                  (std::vector<Status>{msgStatus(VARNIX_MODELS_FINALIZED), msgStatus(VARNIX_MODELS_FINALIZED)}));
        std::vector<std::string> texts;
        for (const auto& line : parentLines())
            if (line.severity == SEV_ERROR) texts.push_back(line.text);
        EXPECT_EQ(texts, (std::vector<std::string>{
                             "ERROR: The model b cannot be added because the model specifications have already been "
                             "finalized.",
                             "ERROR: The model c cannot be added because the model specifications have already been "
                             "finalized.",
                         }));
        switch (then) {
            case Then::Reset:
                EXPECT_EQ(instance->ops->resetRun(instance, nullptr, nullptr, 0), 0u);
                break;
            case Then::ReadAndSummarize:
                // Levelizing comes before summarizing, the order in which a host runs them. The
                // range of a was 1 to 2, and afterwards its current count stands at the maximum.
                EXPECT_EQ(instance->ops->readAndLevelize(instance), 0u);
                EXPECT_EQ(instance->ops->summarizeData(instance), 0u);
                EXPECT_EQ(a->currentComponents, 2);
                break;
            case Then::FinalizeAgain:
                // Finalizing a finalized set is no error and gives the first model again.
                EXPECT_EQ(finalize(), a);
                break;
        }
        EXPECT_EQ(state()->componentBounds[0], 2);
        EXPECT_EQ(state()->componentBounds[1], 1);
        destroy();
        // The next turn compares the complete list of statuses, so lines of this one must not
        // remain.
        mh::clearJournal(parent);
    }
}

TEST_F(ModelsTest, AFailedFinalizationLeavesNoBoundsForALaterModel)
{
    // Two responses are needed here: with one, the multinomial would fail for that reason instead
    // of for standing beside a normal model.
    useData("y,y2,n,x,z,g,c\n1,2,5,0.5,1,a,p\n2,1,5,1.5,2,b,q\n", {"y", "y2"}, "");
    ASSERT_NE(create(), nullptr);
    ASSERT_NE(add(u"a", DIST_MULTINOMIAL, LINK_LOGIT, design("x")), nullptr);
    ASSERT_NE(add(u"b", DIST_NORMAL, LINK_IDENTITY, design("x")), nullptr);
    EXPECT_EQ(finalize(), nullptr);  // multinomial beside normal
    // The failed finalization did allocate the bounds. Without this check the later test for null
    // would pass even if there had been nothing to drop.
    ASSERT_NE(state()->componentBounds, nullptr);
    // The set is not final: a third model joins, and the bounds sized for two go with it.
    ASSERT_NE(add(u"c", DIST_NORMAL, LINK_IDENTITY, design("x"), 3), nullptr);
    EXPECT_EQ(state()->componentBounds, nullptr);
    // The reset has to cope with a set that has models but no bounds.
    EXPECT_EQ(instance->ops->resetRun(instance, nullptr, nullptr, 0), 0u);
}

// Covers a fixed count, a range and half a range, with -1 for not given. Refused are counts below
// 1, a minimum above the maximum, and counts above 65536, such as 70000.
TEST_F(ModelsTest, ComponentCountsThatCannotBeUsedAreRefused)
{
    struct Case {
        int32_t k, kMin, kMax;
        bool refused;
    };
    const Case cases[] = {
        {-3, -1, -1, true},  {0, -1, -1, true},    {-1, 3, 1, true},   {-1, 0, 2, true},
        {2, -1, -2, true},   {-1, -1, 70000, true}, {1 << 30, -1, -1, true},
        {-1, 1, 3, false},   {2, -1, -1, false},   {-1, 2, 2, false},  {-1, -1, 4, false},
    };
    ASSERT_NE(create(), nullptr);
    // Counts accepted models and also names the next one. A refused case leaves it unchanged, so
    // all seven refused cases and the first accepted one are called ma, then come mb, mc and md.
    // Reusing ma works because a refused model leaves no record that a later add could find.
    int32_t added = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.k) + " " + std::to_string(c.kMin) + " " + std::to_string(c.kMax));
        mh::clearJournal(parent);
        const std::u16string name = u"m" + std::u16string(1, static_cast<char16_t>(u'a' + added));
        // The running sum of maxima must stay put on a refusal and grow on an acceptance; a sum
        // already raised by a refused model would carry over into later sizes.
        const int32_t sumBefore = state()->maxComponentsSum;
        ModelRecord* m = add(name.c_str(), DIST_NORMAL, LINK_IDENTITY, design("x"), c.k, c.kMin, c.kMax);
        if (c.refused) {
            EXPECT_EQ(m, nullptr);
            EXPECT_EQ(errors(), std::vector<Status>{msgStatus(VARNIX_INVALID_COMPONENTS)});
            EXPECT_EQ(parentLines().back().text, "ERROR: Invalid specification of the number of components in model " +
                                                     mh::narrow(name) +
                                                     ". The numbers of components must be between 1 and 65536, and "
                                                     "the minimum must not exceed the maximum.");
            EXPECT_EQ(state()->maxComponentsSum, sumBefore);
            EXPECT_EQ(state()->responseModelCount, added);
            continue;
        }
        ASSERT_NE(m, nullptr);
        EXPECT_TRUE(errors().empty());
        ++added;
        EXPECT_GE(m->spec.components, 1);
        EXPECT_GT(state()->maxComponentsSum, sumBefore);
    }
    // The cluster distributions take their counts from the data, whatever is given.
    EXPECT_NE(add(u"cl", DIST_BINOMIAL_CLUSTER, LINK_LOGIT, design("x"), -7, 5, 1), nullptr);
}

// A t statement without positive, finite degrees of freedom is refused with its name;
// its density has none there, so every evaluation of the fit would fail.
// A response statement of a distribution without a log density (the truncated gamma and
// Weibull, the inverse gamma of the priors) is refused with a message naming model and
// distribution; the probability model and the undetermined code are not judged here.
TEST_F(ModelsTest, DistributionsWithoutALogDensityAreRefused)
{
    ASSERT_NE(create(), nullptr);
    // The names are those the message must print. Model m is reused throughout, which works since
    // no refusal leaves a record behind.
    const struct {
        uint32_t dist;
        const char* name;
    } cases[] = {{DIST_TRUNCATED_GAMMA, "Truncated Gamma"},
                 {DIST_TRUNCATED_WEIBULL, "Truncated Weibull"},
                 {DIST_INVERSE_GAMMA, "Inverse Gamma"}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        mh::clearJournal(parent);
        EXPECT_EQ(add(u"m", c.dist, LINK_LOG, design("x")), nullptr);
        EXPECT_EQ(errors(), std::vector<Status>{msgStatus(VARNIX_DIST_NODENSITY)});
        EXPECT_EQ(parentLines().back().text, std::string("ERROR: The distribution of model m, ") + c.name +
                                                 ", has no log density. A model of it cannot be fitted.");
        EXPECT_EQ(state()->responseModelCount, 0);
    }
    mh::clearJournal(parent);
    EXPECT_NE(add(u"u", DIST_UNDETERMINED, LINK_LOGIT, design("x")), nullptr);
    // Truncation alone is no ground for refusal: the truncated lognormal is accepted where the
    // truncated gamma and Weibull are not.
    EXPECT_NE(add(u"n", DIST_TRUNCATED_LOGNORMAL, LINK_IDENTITY, design("x")), nullptr);
    EXPECT_TRUE(errors().empty());
}

// A multinomial cluster has one component per category of its counts, whatever count
// the statement gives: its responses, one more beside a trials variable.
TEST_F(ModelsTest, MultinomialClusterTakesOneComponentPerCategory)
{
    // The given count loses in both directions: three responses make three components whether 2 or
    // 5 were asked for. Two responses beside the trials variable n also make three, the last
    // category being what remains of the trials.
    const struct {
        std::vector<std::string> responses;
        std::string trials;
        int32_t given;
        int32_t components;
    } cases[] = {{{"y", "y2"}, "", 2, 2}, {{"y", "y2", "z"}, "", 2, 3}, {{"y", "y2", "z"}, "", 5, 3},
                 {{"y", "y2"}, "n", 2, 3}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.components);
        // Responses and trials belong to the source, so it is reopened for each case before
        // create().
        useData("y,y2,n,x,z,g,c\n1,2,5,0.5,1,a,p\n2,1,5,1.5,2,b,q\n0,3,5,2.5,1,a,r\n", c.responses, c.trials);
        ASSERT_NE(create(), nullptr);
        ModelRecord* m = add(u"m", DIST_MULTINOMIAL_CLUSTER, LINK_LOGIT, design("x"), c.given);
        ASSERT_NE(m, nullptr);
        ASSERT_NE(finalize(), nullptr);
        EXPECT_EQ(m->spec.components, c.components);
        // The upper bound has to follow the count taken from the data, not the one in the
        // statement.
        EXPECT_EQ(state()->componentBounds[0], c.components);
        destroy();
    }
}

// Zero, negative, missing and infinite values are refused. There is no lower limit besides zero
// and no need for a whole number, as 0.001 shows. A refused case does not advance added, so its
// name is free for the next one.
TEST_F(ModelsTest, TStatementsWithoutPositiveDegreesOfFreedomAreRefused)
{
    const struct {
        double df;
        bool refused;
    } cases[] = {{0.0, true},  {-3.0, true},     {MISSING_DOT, true}, {INFINITY, true},
                 {1e-3, false}, {4.0, false},     {250.0, false}};
    ASSERT_NE(create(), nullptr);
    int32_t added = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.df);
        mh::clearJournal(parent);
        const std::u16string name = u"t" + std::u16string(1, static_cast<char16_t>(u'a' + added));
        ModelSpec spec{};
        spec.dist = DIST_T;
        spec.link = LINK_IDENTITY;
        spec.components = 1;
        spec.minComponents = spec.maxComponents = -1;
        spec.name = const_cast<char16_t*>(name.c_str());
        spec.nameLength = static_cast<int64_t>(name.size());
        spec.design = design("x");
        spec.alpha = MISSING_DOT;
        spec.tDf = c.df;
        ModelRecord* m = addSpec(spec);
        if (!c.refused) {
            ASSERT_NE(m, nullptr);
            EXPECT_TRUE(errors().empty());
            ++added;
            continue;
        }
        EXPECT_EQ(m, nullptr);
        EXPECT_EQ(errors(), std::vector<Status>{msgStatus(VARNIX_INVALID_TDF)});
        EXPECT_EQ(parentLines().back().text, "ERROR: Invalid specification of the degrees of freedom of the t "
                                             "distribution in model " + mh::narrow(name) +
                                                 ". The degrees of freedom must be a positive number.");
        EXPECT_EQ(state()->responseModelCount, added);
    }
    // Other distributions do not read the field.
    EXPECT_NE(add(u"n", DIST_NORMAL, LINK_IDENTITY, design("x")), nullptr);
}

// The name buffer holds one character, so a length taken at its word would read far past it.
// INT64_MAX / 2 + 1 is 2^62 characters, or 2^63 bytes at two bytes each, one more than a signed
// 64-bit size can hold. 32768 overflows nothing and is still too long for a name.
TEST_F(ModelsTest, NameLengthsBeyondAnyRealNameAreIgnoredBeforeAnySizeIsComputed)
{
    ASSERT_NE(create(), nullptr);
    ModelSpec spec = probabilitySpec(u"m");
    for (int64_t length : {INT64_MAX, INT64_MAX - 1, INT64_MAX / 2 + 1, int64_t{1} << 40, int64_t{32768}}) {
        SCOPED_TRACE(length);
        spec.nameLength = length;
        EXPECT_EQ(addSpec(spec), nullptr);
    }
    EXPECT_EQ(state()->modelsHead, nullptr);
    // The same specification goes in once the length is right, so the length was the sole reason
    // for the refusals.
    spec.nameLength = 1;
    EXPECT_NE(addSpec(spec), nullptr);
}

// The probability model has a logit link of its own. If it were compared with the others, a single
// identity model would already count as having mixed links. Both orders are tried because the
// common link is kept up to date as models are added.
TEST_F(ModelsTest, OnlyResponseModelsTakePartInTheCommonLink)
{
    struct Case {
        const char* what;
        bool probabilityFirst;
        uint32_t link1, link2;  // 0: no second response model
        int32_t expected;
    };
    // The value 99 is expected wherever two response models have different links; otherwise the
    // shared link itself is expected.
    const Case cases[] = {
        {"probability model first, one identity model", true, LINK_IDENTITY, 0, LINK_IDENTITY},
        {"probability model first, two log models", true, LINK_LOG, LINK_LOG, LINK_LOG},
        {"probability model first, two links", true, LINK_LOG, LINK_IDENTITY, 99},
        {"probability model last, one identity model", false, LINK_IDENTITY, 0, LINK_IDENTITY},
        {"probability model last, two links", false, LINK_IDENTITY, LINK_LOG, 99},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        ASSERT_NE(create(), nullptr);
        const ModelSpec p = probabilitySpec(u"p");
        if (c.probabilityFirst) {
            ASSERT_NE(addSpec(p), nullptr);
        }
        ASSERT_NE(add(u"r1", DIST_NORMAL, c.link1, design("x")), nullptr);
        if (c.link2) {
            ASSERT_NE(add(u"r2", DIST_NORMAL, c.link2, design("x")), nullptr);
        }
        if (!c.probabilityFirst) {
            ASSERT_NE(addSpec(p), nullptr);
        }
        // Read without finalizing, so the value has to be right after the last add.
        EXPECT_EQ(state()->commonLink, c.expected);
        destroy();
    }
}

// These checks need the whole set or the data source, so each add succeeds and finalize() is what
// fails.
TEST_F(ModelsTest, FinalizationErrors)
{
    struct Case {
        const char* what;
        uint32_t dist1;
        const char* effects1;
        uint32_t dist2;
        bool bayes;
        std::vector<std::string> responses;
        std::string trials;
        std::vector<Status> expected;
    };
    // The expected statuses are complete and in order. Bayes for a gamma model reports the
    // distribution first and then the general refusal, whereas the binomial cluster gives the
    // general one alone.
    const std::vector<Case> cases = {
        {"no effects for a Poisson model", DIST_POISSON, "-", 0, false, {"y"}, "", {msgStatus(VARNIX_NOENUFFPARMS)}},
        {"multinomial with one response", DIST_MULTINOMIAL, "x", 0, false, {"y"}, "",
         {msgStatus(VARNIX_MULTIRESPONSE)}},
        {"multinomial mixed with normal", DIST_MULTINOMIAL, "x", DIST_NORMAL, false, {"y", "y2"}, "",
         {msgStatus(VARNIX_NOMIXMULTI)}},
        {"multinomial with binomial, two responses", DIST_MULTINOMIAL, "x", DIST_BINOMIAL, false, {"y", "y2"}, "n",
         {msgStatus(VARNIX_MIXMULTIBINOM)}},
        {"Bayes for a gamma model", DIST_GAMMA, "x", 0, true, {"y"}, "",
         {msgStatus(VARNIX_NOBAYES_DIST), msgStatus(VARNIX_NOBAYES)}},
        {"Bayes for a binomial cluster", DIST_BINOMIAL_CLUSTER, "x", 0, true, {"y"}, "n", {msgStatus(VARNIX_NOBAYES)}},
        {"response used as an effect", DIST_NORMAL, "x y", 0, false, {"y"}, "",
         {msgStatus(VARNIX_EFFECTNOTRESPONSE)}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        useData("y,y2,n,x,z,g,c\n1,2,5,0.5,1,a,p\n2,1,5,1.5,2,b,q\n", c.responses, c.trials);
        BayesOptions bayes{};
        bayes.thinning = 1;
        options.bayes = c.bayes ? &bayes : nullptr;
        options.seed = 5;
        ASSERT_NE(create(), nullptr);
        // A dash stands for a design with nothing in it. It becomes an empty effects string, and
        // for the Poisson model the next line drops the intercept too, leaving no parameter for
        // the mean. The other rows keep their intercept.
        const std::string effects = std::string(c.effects1) == "-" ? "" : c.effects1;
        ASSERT_NE(add(u"a", c.dist1, LINK_LOG, design(effects, effects != "" || c.dist1 != DIST_POISSON)), nullptr);
        if (c.dist2) {
            ASSERT_NE(add(u"b", c.dist2, LINK_LOG, design("x")), nullptr);
        }
        EXPECT_EQ(finalize(), nullptr);
        EXPECT_EQ(errors(), c.expected);
        if (!c.expected.empty() && c.expected[0] == msgStatus(VARNIX_EFFECTNOTRESPONSE)) {
            EXPECT_EQ(parentLines().back().text, "ERROR: The response variable y cannot be used as a model effect.");
        }
        destroy();
        mh::clearJournal(parent);
    }
}

// Creating an instance and adding a model work without a decoder; finalization is the step that
// fails, with the general message.
TEST_F(ModelsTest, NoDecoderIsAGenericError)
{
    options.encodingNumber = 0;
    mh::setPrefixMode(true);
    // The encoding number, the prefix mode and this setting are arranged together so that create()
    // finds no decoder, which the assertion below confirms before the real check.
    mh::removeSetting(u"SORVANE.PARL_SESSION_CEI");
    ASSERT_NE(create(), nullptr);
    // The mode is needed during create() alone and is switched back before models are added.
    mh::setPrefixMode(false);
    ASSERT_EQ(state()->decoder, nullptr);
    ASSERT_NE(add(u"m", DIST_NORMAL, LINK_IDENTITY, design("x")), nullptr);
    EXPECT_EQ(finalize(), nullptr);
    ASSERT_FALSE(parentLines().empty());
    EXPECT_EQ(parentLines().back().text,
              "ERROR: An error occurred during the finite mixture processing.");  // printed behind its prefix
}

TEST_F(ModelsTest, InformationItemsOnModels)
{
    ASSERT_NE(create(), nullptr);
    add(u"m", DIST_NORMAL, LINK_IDENTITY, design("x"));
    ASSERT_NE(finalize(), nullptr);
    // Starts at a value that neither answer uses, so the first check also shows that the call
    // wrote to it.
    uint8_t byte = 9;
    EXPECT_EQ(instance->ops->getInfo(instance, INFO_SINGLE_CLASS_EFFECT, &byte, nullptr), 0u);
    EXPECT_EQ(byte, 1);  // one continuous variable throughout
    EXPECT_EQ(instance->ops->getInfo(instance, INFO_MULTICATEGORY, &byte, nullptr), 0u);
    EXPECT_EQ(byte, 0);
    destroy();

    ASSERT_NE(create(), nullptr);
    // Adding the class variable g to x turns the answer from 1 to 0.
    add(u"m", DIST_NORMAL, LINK_IDENTITY, design("x g"));
    ASSERT_NE(finalize(), nullptr);
    EXPECT_EQ(instance->ops->getInfo(instance, INFO_SINGLE_CLASS_EFFECT, &byte, nullptr), 0u);
    EXPECT_EQ(byte, 0);  // a classification effect
    destroy();

    // The old instance is destroyed first, since this closes the source it was created on.
    useData("y,y2,y3,x,g,c\n1,2,0,0.5,a,p\n2,1,1,1.5,b,q\n", {"y", "y2", "y3"}, "");
    ASSERT_NE(create(), nullptr);
    add(u"m", DIST_MULTINOMIAL, LINK_LOGIT, design("x"));
    ASSERT_NE(finalize(), nullptr);
    EXPECT_EQ(instance->ops->getInfo(instance, INFO_MULTICATEGORY, &byte, nullptr), 0u);
    EXPECT_EQ(byte, 1);  // three responses, two categories beyond the last
}

}  // namespace
