// The content of the message table: every signature agrees with its text's
// placeholders, names follow their families, and the texts the engine's tables and
// messages depend on read as they must.
#include <gtest/gtest.h>

#include <string>

#include "minihost/minihost.h"
#include "tests/catalog/open_catalog.h"

namespace {

// The signature a text's placeholders call for, read independently of the table:
// %d and %02x take "i", %g "d", %.*s "fs*", %.*hs "fh*"; %% and a leading severity
// directive %Nz take nothing. Anything else is reported as unexpected.
::testing::AssertionResult signatureOf(const std::u16string& text, std::string& signature)
{
    // The result replaces whatever the caller's string held. On a failure return it keeps the
    // tokens gathered up to the unexpected placeholder, so it is meaningful only after a success.
    signature.clear();
    for (size_t i = 0; i < text.size(); ++i) {
        if (text[i] != u'%') continue;
        // Holds what follows the percent sign. A percent sign that ends the text gives an empty
        // remainder, which matches no placeholder and ends in the failure return below.
        const std::u16string rest = text.substr(i + 1);
        // Tries one placeholder spelling at the current percent sign. On a match it appends the
        // token and moves the outer loop's index, both captured by reference; on a mismatch it
        // changes nothing, so the next spelling can be tried.
        auto takes = [&](const char16_t* spec, const char* token) {
            const std::u16string s(spec);
            // A remainder shorter than the spelling compares unequal, so a placeholder cut off by
            // the end of the text is not accepted.
            if (rest.compare(0, s.size(), s) != 0) return false;
            signature += token;
            // Leaves the index on the placeholder's last unit, and the loop's increment then steps
            // past it. For %02x at unit 5 the index becomes 8 and the scan resumes at 9. For %%
            // this also keeps the second percent sign from being read as the start of another
            // placeholder.
            i += s.size();
            return true;
        };
        // The chain stops at the first match, so one percent sign adds at most one token. The
        // order of the spellings does not matter, since none is a prefix of another. Message 22,
        // with %.*hs, %d and %d, builds up "fh*ii"; message 299, with %.*s, %g and %g, builds up
        // "fs*dd".
        if (takes(u"%", "") || takes(u"d", "i") || takes(u"02x", "i") || takes(u"g", "d") || takes(u".*hs", "fh*") ||
            takes(u".*s", "fs*"))
            continue;
        // The directive is accepted only at the very start of the text and only with a digit from
        // 1 to 3; anywhere else it falls through to the failure. The size test comes first so that
        // both units can be read.
        if (i == 0 && rest.size() >= 2 && rest[0] >= u'1' && rest[0] <= u'3' && rest[1] == u'z') {
            // Steps over the digit and leaves the index on the z. In message 203 the scan goes on
            // at unit 3, the C of "Class", and the signature comes out as "fh*" from the variable
            // name alone.
            i += 2;
            continue;
        }
        return ::testing::AssertionFailure() << "unexpected placeholder at unit " << i;
    }
    // A text without placeholders also ends here, with an empty signature.
    return ::testing::AssertionSuccess();
}

// Adds two lookups by message number to the opened catalog. Both turn a failed call into an empty
// string, so a missing message shows up as a mismatch wherever a nonempty text, name or prefix is
// expected, and the test goes on to the next number.
class MessageTableTest : public OpenCatalogTest {
protected:
    std::u16string text(int64_t n)
    {
        const char16_t* t = nullptr;
        // The null last argument leaves out the signature, which only the placeholder test asks
        // for. The text is copied up to its terminating zero.
        return catalog->getText(catalog, n, &t, nullptr) == 0 ? std::u16string(t) : std::u16string();
    }
    std::u16string name(int64_t n)
    {
        const char16_t* t = nullptr;
        return catalog->getName(catalog, n, &t) == 0 ? std::u16string(t) : std::u16string();
    }
};

// Walks the whole table in the catalog's own order and compares each stored signature with the one
// worked out from the text. A signature that disagrees with its text would have arguments
// formatted as the wrong type.
TEST_F(MessageTableTest, SignaturesMatchPlaceholders)
{
    int withoutArguments = 0;
    int entries = 0;
    int64_t n = 0;
    // Zero is both the number of the first entry and the value that ends the walk, so the
    // condition has to be tested after the body; a loop testing it first would visit nothing.
    do {
        // Attaches the message number to the failures raised in this pass, including those of the
        // assertions that do not print it themselves.
        SCOPED_TRACE(n);
        ++entries;
        const char16_t* t = nullptr;
        const char* signature = nullptr;
        // A failed lookup ends the test here, before the null text could be turned into a string
        // below.
        ASSERT_EQ(catalog->getText(catalog, n, &t, &signature), 0u);
        std::string expected;
        // Stops at the first text with an unexpected placeholder, since the partial signature it
        // leaves is not worth comparing.
        ASSERT_TRUE(signatureOf(t, expected));
        EXPECT_EQ(std::string(signature), expected);
        if (expected.empty()) ++withoutArguments;
        n = catalog->nextNumber(catalog, n);
    } while (n != 0);
    // The 504 entries are entry 0 and the 503 messages its text states. Adding or removing a
    // message means changing this number and that text together.
    EXPECT_EQ(entries, 504);
    // Leaves 96 entries that take arguments. A placeholder added to a plain text, or the last one
    // removed from another, moves this count even when the stored signature was changed to match.
    EXPECT_EQ(withoutArguments, 408);
}

// Looks for the directive at any position, not just at the start, so that one placed in the middle
// of another text is caught as well.
TEST_F(MessageTableTest, SeverityDirectiveOnlyInTheClassLevelWarning)
{
    int64_t n = 0;
    do {
        const std::u16string t = text(n);
        const bool directive = t.find(u"%1z") != std::u16string::npos || t.find(u"%2z") != std::u16string::npos ||
                               t.find(u"%3z") != std::u16string::npos;
        // Checks both directions: message 203 must have a directive and the other entries must
        // not.
        EXPECT_EQ(directive, n == 203) << n;
        n = catalog->nextNumber(catalog, n);
    } while (n != 0);
    // Searching backwards from position 0 can match only at the start, so this is a prefix test.
    // It pins the severity digit to 2 as well as the place.
    EXPECT_EQ(text(203).rfind(u"%2z", 0), 0u);
}

TEST_F(MessageTableTest, CatalogEntryCountsItsMessages)
{
    EXPECT_EQ(name(0), u"ZEMMSG_AUTO_INFO_ENTRY");
    EXPECT_EQ(text(0), u"name: varnixmsg, lang: en, group#:    81, Msg Cnt: 503");
    // The count it states is the number of messages a walk visits after the entry itself.
    int64_t messages = 0;
    // Starts from the successor of entry 0, so the entry itself is not counted: 504 entries give
    // 503 messages.
    for (int64_t n = catalog->nextNumber(catalog, 0); n != 0; n = catalog->nextNumber(catalog, n)) ++messages;
    // Builds the expected text from the count of the walk, where the check above compares with a
    // fixed text. If only the table grew, this comparison would fail while the fixed one still
    // passed.
    EXPECT_EQ(text(0), u"name: varnixmsg, lang: en, group#:    81, Msg Cnt: " +
                           std::u16string(mh::widen(std::to_string(messages))));
}

TEST_F(MessageTableTest, NamesFollowTheirFamilies)
{
    // Both ends of a range are included, and a family whose numbers are not contiguous has several
    // rows, as VARNIX_Col_ does. Numbers between the ranges, such as 277 to 280, are not checked
    // for a prefix.
    const struct {
        int64_t first, last;
        const char16_t* prefix;
    } families[] = {
        {89, 121, u"VARNIX_Dist_"},   {122, 135, u"VARNIX_Link_"},  {136, 149, u"VARNIX_Time_"},
        {150, 153, u"VARNIX_Check_"}, {154, 179, u"VARNIX_Fit_"},   {180, 191, u"VARNIX_Opt_"},
        {192, 200, u"VARNIX_Tech_"},  {201, 203, u"VARNIX_Clas_"},  {204, 221, u"VARNIX_MInf_"},
        {222, 235, u"VARNIX_Mod_"},   {236, 242, u"VARNIX_Est_"},   {243, 257, u"VARNIX_Binf_"},
        {258, 261, u"VARNIX_CInf_"},  {262, 268, u"VARNIX_Nobs_"},  {269, 274, u"VARNIX_Parm_"},
        {275, 276, u"VARNIX_Prob_"},  {281, 303, u"VARNIX_Conv_"},  {327, 336, u"VARNIX_Prior_"},
        {347, 348, u"VARNIX_Post_"},  {350, 419, u"VARNIX_Col_"},   {462, 462, u"VARNIX_Macc_"},
        {463, 464, u"VARNIX_Col_"},   {480, 480, u"VARNIX_RandomStartInfo_"}, {481, 481, u"VARNIX_Col_"},
        {496, 496, u"VARNIX_Conv_"},   {497, 497, u"VARNIX_Col_"},  {500, 507, u"VARNIX_Parm_"},
    };
    for (const auto& f : families) {
        // Visits each number of the range directly and not through the catalog's walk, so a gap in
        // the table fails too: its empty name does not start with the prefix.
        for (int64_t n = f.first; n <= f.last; ++n) EXPECT_EQ(name(n).rfind(f.prefix, 0), 0u) << n;
    }
    // Errors, warnings and notes are named in capitals, the refusals after the last
    // table entry among them, and so are the chain's messages before the acceptance
    // table's entries and the random-start table's entry after them.
    for (int64_t n = 1; n != 0; n = catalog->nextNumber(catalog, n)) {
        // The degenerate ends' table entries (496, 497) come after their notes.
        if ((n > 88 && n < 425) || (n >= 462 && n <= 464) || n == 480 || n == 481 || n >= 496) continue;
        // Rejects only the letters a to z, so digits and underscores pass, as in
        // VARNIX_BESTMODEL_CRIT1MISS. The numbers that get this far are 1 to 88, 425 to 461, 465
        // to 479 and 482 to 495, as far as the walk visits them.
        for (char16_t u : name(n)) EXPECT_FALSE(u >= u'a' && u <= u'z') << n;
    }
}

// Texts the engine relies on: statuses it returns, titles and labels the tables
// show, names the model set and the notes format into other messages.
TEST_F(MessageTableTest, TextsByNumber)
{
    // A selection of the table, compared unit for unit. Blanks count: message 8 starts with one,
    // and message 159 has two after "AIC". Long texts are split into adjacent literals that the
    // compiler joins, so the blank at a split must stay on one side of it.
    const struct {
        int64_t number;
        const char16_t* name;
        const char16_t* text;
    } entries[] = {
        {1, u"VARNIX_NOMEMORY", u"Insufficient resources to proceed. Terminating the finite mixture modeling task."},
        {8, u"VARNIX_SCORE_FAILURE", u" Process failed during scoring of data source."},
        {12, u"VARNIX_NOSTARTVALSK",
         u"Starting values with nonzero gradients could not be determined for the %d-component model."},
        {22, u"VARNIX_BINTOMULTI",
         u"The response variable %.*hs has more than two levels (%d). A multinomial distribution is assumed in model "
         u"%d."},
        {34, u"VARNIX_KILLTHREAD", u"Thread exit was forced."},
        {47, u"VARNIX_BESTMODEL_CRIT1MISS",
         u"The single-component model (ID=%d) was selected as 'best' based on the %.*s. Models that failed to converge "
         u"are indicated with missing values for the likelihood-based criteria."},
        {82, u"VARNIX_RESTRICT_TOOMANYLEVELS",
         u"Too many values specified for effect %.*s in a restriction for component %d. The value %g in position %d "
         u"is ignored."},
        {89, u"VARNIX_Dist_Normal", u"Normal"},
        {119, u"VARNIX_Dist_UniformParm", u"Uniform(%.*s,%.*s)"},
        {122, u"VARNIX_Link_Identity", u"Identity"},
        {135, u"VARNIX_Link_GLOGIT", u"Generalized Logit"},
        {136, u"VARNIX_Time_Label", u"Task Timing"},
        {151, u"VARNIX_Check_PostGradient", u"Comparison of Final Analytic and Finite Difference Gradient"},
        {159, u"VARNIX_Fit_AIC", u"AIC  (Smaller is Better)"},
        {170, u"VARNIX_Fit_M2LL2", u"-2 log-likelihood function"},
        {189, u"VARNIX_Opt_NNodes", u"Number of Nodes"},
        {203, u"VARNIX_Clas_ExcSize", u"%2zClass levels for %.*hs are not printed because of excessive size."},
        {213, u"VARNIX_MInf_K", u"Components"},
        {222, u"VARNIX_Mod_DENS", u"Density Estimation"},
        {242, u"VARNIX_Est_MCMC", u"Markov Chain Monte Carlo"},
        {269, u"VARNIX_Parm_Label", u"Parameter Estimates for %.*hs Model"},
        {279, u"VARNIX_CDesc_AddOn", u"[k=%d]"},
        {299, u"VARNIX_Conv_MaxItFu", u"The %.*s optimization technique needs more than %g iterations or %g function calls."},
        {301, u"VARNIX_Conv_Msg", u"Convergence criterion (%.*s=%.*s) satisfied."},
        {311, u"VARNIX_Hess_Label", u"Hessian Matrix"},
        {322, u"VARNIX_Msg_1", u" Thread %d (fnc eval): function  0x%02x%02x%02x%02x%02x%02x%02x%02x,   %d obs."},
        {343, u"VARNIX_Heidel_Label", u"Heidelberger-Welsh Diagnostics"},
        {366, u"VARNIX_Col_zpValue", u"Pr > |z|"},
        {378, u"VARNIX_Col_LagwithNum", u"Lag %d"},
        {388, u"VARNIX_Col_MixingProb", u";Mixing;Probability"},
        {419, u"VARNIX_Col_Objective", u"Objective Function"},
        {420, u"VARNIX_Yes", u"Yes"},
        {423, u"VARNIX_Simple_ParmK", u"GLogit(Prob)"},
        {424, u"VARNIX_RESTRICT_ZERODFLEVEL",
         u"The value specified for effect %.*s in a restriction for component %d involves a parameter that has zero "
         u"degrees of freedom. This parameter may correspond to the reference level for a classification variable. "
         u"The value %g in position %d is ignored."},
        {425, u"VARNIX_MODELS_FINALIZED",
         u"The model %.*s cannot be added because the model specifications have already been finalized."},
        {426, u"VARNIX_INVALID_COMPONENTS",
         u"Invalid specification of the number of components in model %.*s. The numbers of components must be between "
         u"1 and %d, and the minimum must not exceed the maximum."},
        {427, u"VARNIX_INVALID_GEWEKE",
         u"Invalid specification for the Geweke diagnostic. The fractions of the chain at its start (%g) and at its "
         u"end (%g) must add up to less than 1."},
        {428, u"VARNIX_CROSSPROD_NOTFINITE",
         u"The sums of squares and cross-products for the variable %.*hs are too large to be represented. Rescale the "
         u"variable or check its values."},
        {429, u"VARNIX_INVALID_RANDSTART",
         u"Invalid specification of the random starts. At least one starting set must be tried in the first stage (at "
         u"least %d, at most %d) and at least one carried to the second stage (%d)."},
        {430, u"VARNIX_CROSSPROD_UNDERFLOW",
         u"The sums of squares and cross-products for the variable %.*hs are too small to be represented. Rescale the "
         u"variable or check its values."},
        {431, u"VARNIX_RESPONSE_ONEVALUE",
         u"The response variable %.*hs takes a single value in the usable observations. The model of its two outcomes "
         u"has no finite maximum likelihood estimates."},
        {432, u"VARNIX_COMPONENTS_EXCEED_OBS",
         u"The model asks for at least %d components, more than the %g usable observations. Ask for fewer components."},
        {433, u"VARNIX_COMPLETE_SEPARATION",
         u"The effects separate the two outcomes of the response completely: the likelihood keeps increasing as the "
         u"estimates grow, so no maximum likelihood estimates exist."},
        {434, u"VARNIX_INVALID_TDF",
         u"Invalid specification of the degrees of freedom of the t distribution in model %.*s. The degrees of freedom "
         u"must be a positive number."},
        {438, u"VARNIX_RESPONSE_NOSPREAD",
         u"The response variable %.*hs does not vary in the usable observations, relative to its magnitude. The scale "
         u"parameter of its distribution has no finite maximum likelihood estimate."},
        {439, u"VARNIX_PARMS_EXCEED_ROWS",
         u"Each component of the model has %d parameters, more than the %d usable observations of positive weight. "
         u"The data cannot determine them."},
        {440, u"VARNIX_WEIGHTS_UNDERFLOW",
         u"The values of the weight variable %.*hs sum to a number too small to be represented in the computations. "
         u"Rescale the variable."},
        {441, u"VARNIX_HESSIAN_SINGULAR",
         u"The Hessian matrix of the %d-component model is singular: the data do not determine some parameters, and "
         u"their standard errors are shown as missing."},
        {442, u"VARNIX_PARM_UNDETERMINED", u"The data do not determine the parameter %.*s of component %d."},
        {444, u"VARNIX_RESTRICT_ALLZERO_INFEASIBLE",
         u"The restriction '%.*hs' cannot be satisfied: it has no nonzero coefficient, and zero does not meet its "
         u"right-hand side."},
        {445, u"VARNIX_RESTRICT_ALLZERO_IGNORED",
         u"The restriction '%.*hs' has no nonzero coefficient and holds for all parameter values. It is ignored."},
        {446, u"VARNIX_RESTRICT_COMPONENT_PARTIAL",
         u"The restriction '%.*hs' involves component %d, which the %d-component fit does not have. Its terms "
         u"for the missing components are ignored, which changes the meaning of the restriction in this fit."},
        {447, u"VARNIX_RESTRICT_COMPONENT_UNUSED",
         u"The restriction '%.*hs' involves only components that the %d-component fit does not have. It is "
         u"ignored in this fit."},
        {454, u"VARNIX_NEGLIGIBLE_COMPONENT",
         u"Component %d of the %d-component model has the mixing probability %g, less than one observation for each "
         u"of its %d parameters: the data do not determine its estimates, and the fit might be a local maximum."},
        {455, u"VARNIX_DIC_PD_NOTPOSITIVE",
         u"The %d-component model (ID=%d) has the effective number of parameters pD = %g, which is not positive: the "
         u"posterior mean does not summarize its posterior, its DIC is unreliable, and so is a choice among models by "
         u"the DIC."},
        {476, u"VARNIX_DIST_NODENSITY",
         u"The distribution of model %.*s, %.*hs, has no log density. A model of it cannot be fitted."},
        {480, u"VARNIX_RandomStartInfo_SampleRows", u"Number of Data Rows Sampled for the Starting Sets"},
        {481, u"VARNIX_Col_SampleObjective", u"Objective Function on the Sample"},
        {485, u"VARNIX_CLUSTER_ONE_TRIAL",
         u"Every usable observation of the %.*hs model counts a single trial. The likelihood of a cluster model does "
         u"not depend on its mean parameters at single trials, and the data cannot determine them: a cluster model "
         u"needs observations of two or more trials."},
        {486, u"VARNIX_SCALE_ONE_TRIAL",
         u"Every usable observation of the %.*hs model counts a single trial. The likelihood of single trials does "
         u"not depend on the scale parameter of the distribution, and the data cannot determine it: fit the "
         u"binomial, binary or multinomial distribution, or give observations of two or more trials."},
    };
    // The checks do not stop at a mismatch, so one run reports all the differing entries, each
    // with its number.
    for (const auto& e : entries) {
        EXPECT_EQ(name(e.number), e.name) << e.number;
        EXPECT_EQ(text(e.number), e.text) << e.number;
    }
}

}  // namespace
