// The command refuses bad model files and bad options before it reads any data: a table
// of cases, each a model file or arguments with the exit status and the first line of
// the message, and no table printed and no output file or folder written.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <sstream>
#include <string>
#include <vector>

#include "tests/minihost/cli/command_runner.h"

namespace {

namespace fs = std::filesystem;

// One row of the table, used by the single test body below: modelFile and args describe what the
// user gives, message what the command must answer. It is an aggregate, so the rows are brace
// lists in the order of the fields, and inserting or moving a field changes the meaning of every
// row.
struct BadInput {
    // Becomes the last part of the test's name through the generator at the end, so it must be
    // unique in the table and hold only letters, digits or underscores, which GoogleTest requires
    // of parameter names.
    const char* name;
    std::string modelFile;           // empty: no model file
    // An option and its value are separate elements, and a value with spaces stays one element, as
    // in {"--components", "2", "--restrict", "x = 1"}. An "--bayes" here also makes the test add
    // an output file for the posterior sample.
    std::vector<std::string> args;   // after the data file; --formula 'y ~ x' unless the file has a model
    // Compared as a whole, so every word and digit counts. The {file} mark can be used only in a
    // row with a modelFile, because the path that replaces it is known only once that file is
    // written, and only the first mark in the text is replaced.
    std::string message;             // the first line of stderr after "ERROR: "; {file} is "model file 'PATH': "
};

const std::string kFormula = "[[model]]\nformula = 'y ~ x'\n";

// `text` n times over.
std::string repeated(const char* text, int n)
{
    // Counts repetitions, not bytes or UTF-16 units. As UTF-8 the euro sign takes 3 bytes and is
    // one unit, so 32768 of them make 98304 bytes but 32768 units, one past the limit of 32767.
    // U+1F600 takes 4 bytes and two units, so 'x' and 16384 of them make 1 + 2 * 16384 = 32769
    // units. An n of zero or less gives an empty string.
    std::string out;
    for (int i = 0; i < n; ++i) out += text;
    return out;
}

// Many rows sit right at an edge, so the numbers matter: 2147483648 is one more than the largest
// count accepted, and a model name of 32768 units is one too long. With epsilon at 0.5, point
// masses at 0 and 1 lie exactly 2 * 0.5 apart and are still refused. The shortened names in the
// messages keep whole characters within 20 bytes: 20 times 'n', 6 euro signs (18 bytes), or 'x'
// and 4 characters of 4 bytes (17 bytes); one more would pass 20.
const BadInput kCases[] = {
    // Values of the wrong type name their key and line.
    {"EnabledAsText", "[random_starts]\nenabled = \"no\"\n", {},
     "{file}'random_starts.enabled' must be true or false, not the text \"no\" (line 2)"},
    {"ComponentsAsList", kFormula + "components = [1, 2]\n", {},
     "{file}'model.components' must be a text or a whole number, not a list of numbers (line 3)"},
    {"DistributionAsList", kFormula + "dist = [\"poisson\"]\n", {},
     "{file}'model.dist' must be a text, not a list of texts (line 3)"},
    {"CriterionAsNumber", "criterion = 3\n", {}, "{file}'criterion' must be a text, not the number 3 (line 1)"},
    {"ThreadsAsText", "threads = \"4\"\n", {},
     "{file}'threads' must be a whole number or a table, not the text \"4\" (line 1)"},
    {"SeedAsText", "seed = \"abc\"\n", {}, "{file}'seed' must be a whole number, not the text \"abc\" (line 1)"},
    {"FrequencyAsNumber", "freq = 1\n", {}, "{file}'freq' must be a text, not the number 1 (line 1)"},
    {"TableFlagAsNumber", "[tables]\ncovariance = 1\n", {},
     "{file}'tables.covariance' must be true or false, not the number 1 (line 2)"},
    {"RestrictionsAsNumbers", "restrict = [1, 2]\n", {},
     "{file}'restrict' must be a text or a list of texts, not a list of numbers (line 1)"},
    {"ClassListWithANumber", "class = ['g', 2]\n", {},
     "{file}'class' must be a text or a list of texts, not a list of other values (line 1)"},
    {"OptimizerSettingAsText", "[optimization]\nmax_iterations = '500'\n", {},
     "{file}'optimization.max_iterations' must be a number, not the text \"500\" (line 2)"},
    {"ToleranceAsFlag", "[tolerances]\nepsilon = true\n", {},
     "{file}'tolerances.epsilon' must be a number, not true (line 2)"},
    {"DataAsNumber", "data = 5\n", {}, "{file}'data' must be a text, not the number 5 (line 1)"},
    {"AlphaAsText", "alpha = '0.05'\n", {}, "{file}'alpha' must be a number, not the text \"0.05\" (line 1)"},
    {"ModelAsOneTable", "[model]\nformula = 'y ~ x'\n", {},
     "{file}'model' must be a list of tables ([[model]]), not a table (line 1)"},
    // Keys the file may not hold.
    {"MisspelledModelKey", kFormula + "formla = 'y ~ x'\n", {}, "{file}unknown key 'model.formla' (line 3)"},
    {"MisspelledFlag", "[fit]\nglobalise = true\n", {}, "{file}unknown key 'fit.globalise' (line 2)"},
    // Counts out of their ranges.
    {"FirstStageSetsPastTheLimit", "[random_starts]\nfirst_stage_sets = 2147483647\n", {},
     "{file}'random_starts.first_stage_sets' = 2147483647 is out of range (line 2): give 0 to 100000"},
    {"NegativeMaximumOfSets", "[random_starts]\nmax_first_stage_sets = -1\n", {},
     "{file}'random_starts.max_first_stage_sets' = -1 is out of range (line 2): give 0 to 100000"},
    {"NoThreads", "[threads]\ncount = 0\n", {},
     "{file}'threads.count' = 0 is out of range (line 2): give 1 to 2147483647"},
    // Settings of the distributions and the statements.
    {"TWithoutDegreesOfFreedom", kFormula + "dist = 't'\ndf = 0\n", {},
     "the degrees of freedom of the t in model 'y' are 0: give a positive number ('df', --df)"},
    {"DegreesOfFreedomOfANormal", kFormula + "df = 5\n", {},
     "the degrees of freedom ('df', --df) apply to the t distribution only, not to model 'y'"},
    {"ValueOfANormal", kFormula + "value = 0\n", {},
     "a value ('value', --point-mass) applies to a constant statement only, not to model 'y'"},
    {"ConstantWithoutValue", kFormula + "[[model]]\ndist = 'constant'\n", {},
     "the constant statement 'Constant' is a constant (a point mass), which needs its value: give value = V in its "
     "[[model]] table, or, on the command line, --point-mass V beside a model of the distribution of the other rows "
     "(--dist)"},
    {"ConstantWithEffects", kFormula + "[[model]]\ndist = 'constant'\nvalue = 0\nformula = 'y ~ x'\n", {},
     "the constant statement 'Constant(0)' takes no effects: write 'y ~ 1' or leave its formula out"},
    {"ConstantOfTwoComponents", kFormula + "[[model]]\ndist = 'constant'\nvalue = 0\ncomponents = 2\n", {},
     "the constant statement 'Constant(0)' is one point mass: give it no components but 1"},
    {"AlphaOfOne", "alpha = 1.5\n", {},
     "--alpha ('alpha') = 1.5 is out of range: alpha lies between 0 and 1 (say 0.05)"},
    {"AlphaOfAModel", kFormula + "alpha = 0\n", {},
     "the alpha of model 'y' = 0 is out of range: alpha lies between 0 and 1 (say 0.05)"},
    {"UnknownObservationRule", "observation_rule = 'sometimes'\n", {},
     "unknown observation rule 'sometimes'; known: any-outside, design-only, all-outside"},
    // The Bayesian blocks: names, counts, lists and numbers out of their ranges.
    {"UnknownSampler", "[bayes]\nsampler = 'slice'\n", {},
     "{file}unknown 'bayes.sampler' 'slice' (line 2); known: gibbs, metropolis"},
    {"UnknownPointEstimate", "[bayes]\npoint_estimate = 'median'\n", {},
     "{file}unknown 'bayes.point_estimate' 'median' (line 2); known: mean, map"},
    {"UnknownInitialValues", "[bayes]\ninitial_values = 'zero'\n", {},
     "{file}unknown 'bayes.initial_values' 'zero' (line 2); known: data, prior-mode, prior-draw, mle"},
    {"NoIterations", "[bayes]\niterations = 0\n", {},
     "{file}'bayes.iterations' = 0 is out of range (line 2): give 1 to 2147483647"},
    {"NegativeBurnIn", "[bayes]\nburn_in = -1\n", {},
     "{file}'bayes.burn_in' = -1 is out of range (line 2): give 0 to 2147483647"},
    {"ThinningOfZero", "[bayes]\nthin = 0\n", {}, "{file}'bayes.thin' = 0 is out of range (line 2): give 1 to 2147483647"},
    {"IterationsPastThirtyTwoBits", "[bayes]\niterations = 2147483648\n", {},
     "{file}'bayes.iterations' = 2147483648 is out of range (line 2): give 1 to 2147483647"},
    {"NegativeProgressInterval", "[bayes]\nprogress_interval = -1\n", {},
     "{file}'bayes.progress_interval' = -1 is out of range (line 2): give 0 to 4294967295"},
    {"VarianceFactorOfZero", "[bayes]\nvariance_factor = 0\n", {},
     "{file}'bayes.variance_factor' = 0 is out of range (line 2): give a positive number"},
    {"InfinitePriorFactor", "[bayes]\nml_prior_factor = inf\n", {},
     "{file}'bayes.ml_prior_factor' = inf is out of range (line 2): give a positive number"},
    {"NegativeDirichletParameter", "[bayes]\ndirichlet = [1, -2]\n", {},
     "{file}'bayes.dirichlet' holds the number -2: every Dirichlet parameter is positive (line 2)"},
    {"DirichletAsText", "[bayes]\ndirichlet = '1 2'\n", {},
     "{file}'bayes.dirichlet' must be a list of numbers, not the text \"1 2\" (line 2)"},
    {"SamplerAsFlag", "[bayes]\nsampler = true\n", {}, "{file}'bayes.sampler' must be a text, not true (line 2)"},
    {"MisspelledBayesKey", "[bayes]\niteration = 500\n", {}, "{file}unknown key 'bayes.iteration' (line 2)"},
    {"PriorWithoutDistribution", "[[bayes.mean_priors]]\ncount = 2\n", {},
     "{file}each entry of 'bayes.mean_priors' names its distribution ('dist') (line 1)"},
    {"UnknownPriorDistribution", "[[bayes.scale_priors]]\ndist = 'cauchy'\n", {},
     "{file}unknown prior distribution 'cauchy' in 'bayes.scale_priors' (line 1); known: normal, gamma, beta, "
     "uniform, inverse-gamma"},
    {"PriorOfNoParameters", "[[bayes.coefficient_priors]]\ndist = 'normal'\ncount = 0\n", {},
     "{file}'bayes.coefficient_priors.count' = 0 is out of range (line 3): give 1 to 2147483647"},
    {"PriorParameterNotFinite", "[[bayes.mean_priors]]\ndist = 'normal'\nparameter2 = nan\n", {},
     "{file}'bayes.mean_priors.parameter2' is not a finite number (line 3)"},
    {"MisspelledPriorKey", "[[bayes.mean_priors]]\ndist = 'normal'\nmean = 0\n", {},
     "{file}unknown key 'bayes.mean_priors.mean' (line 3)"},
    {"IntervalAlphaOfOne", "[diagnostics]\ninterval_values = [0.05, 1]\n", {},
     "{file}'diagnostics.interval_values' holds the number 1: each lies strictly between 0 and 1 (line 2)"},
    {"PercentileAboveOne", "[diagnostics]\nsummary_values = [0.5, 50]\n", {},
     "{file}'diagnostics.summary_values' holds the number 50: each lies from 0 to 1 (line 2)"},
    {"LagOfZero", "[diagnostics]\nlags = [1, 0]\n", {},
     "{file}'diagnostics.lags' holds the number 0: a lag is a whole number of 1 or more (line 2)"},
    {"LagWithAFraction", "[diagnostics]\nlags = [2.5]\n", {},
     "{file}'diagnostics.lags' holds the number 2.5: a lag is a whole number of 1 or more (line 2)"},
    {"LagsAsTexts", "[diagnostics]\nlags = ['1']\n", {},
     "{file}'diagnostics.lags' must be a list of numbers, not a list of texts (line 2)"},
    {"SummaryOptionOfSix", "[diagnostics]\nsummary_option = 6\n", {},
     "{file}'diagnostics.summary_option' = 6 is out of range (line 2): give 1 to 5"},
    {"GewekeFractionOfOne", "[diagnostics]\ngeweke_first = 1\n", {},
     "{file}'diagnostics.geweke_first' = 1 is out of range (line 2): it lies strictly between 0 and 1"},
    {"GewekeWindowsOverlap", "[diagnostics]\ngeweke_first = 0.6\ngeweke_last = 0.5\n", {},
     "{file}'diagnostics.geweke_first' and 'geweke_last' leave no chain between the two windows: their sum must "
     "stay below 1 (line 3)"},
    {"NegativeAccuracy", "[diagnostics]\nrl_accuracy = -0.1\n", {},
     "{file}'diagnostics.rl_accuracy' = -0.1 is out of range (line 2): give a positive number"},
    {"DiagnosticFlagAsNumber", "[diagnostics]\ness = 1\n", {},
     "{file}'diagnostics.ess' must be true or false, not the number 1 (line 2)"},
    // The same settings on the command line.
    {"RandomStartsPastTheLimit", "", {"--random-starts", "800000000"},
     "--random-starts: the number of starting sets 800000000 is out of range (0 to 100000)"},
    {"NegativeRandomStarts", "", {"--random-starts", "-1"},
     "--random-starts: the number of starting sets -1 is out of range (0 to 100000)"},
    {"NegativeSeed", "", {"--seed", "-1"}, "--seed: the seed -1 is out of range (0 to 4294967295)"},
    {"NegativeThreads", "", {"--threads", "-4"},
     "--threads: the number of threads -4 is out of range (1 to 2147483647)"},
    {"NoThreadsOnTheCommandLine", "", {"--threads", "0"},
     "--threads: the number of threads 0 is out of range (1 to 2147483647)"},
    {"ZeroDegreesOfFreedom", "", {"--dist", "t", "--df", "0"},
     "the degrees of freedom of the t in model 'y' are 0: give a positive number ('df', --df)"},
    {"NegativeDegreesOfFreedom", "", {"--dist", "t", "--df", "-2.5"},
     "the degrees of freedom of the t in model 'y' are -2.5: give a positive number ('df', --df)"},
    {"InfiniteDegreesOfFreedom", "", {"--dist", "t", "--df", "inf"}, "--df: 'inf' is not a number (say 4)"},
    {"DegreesOfFreedomWithoutT", "", {"--df", "4"},
     "the degrees of freedom ('df', --df) apply to the t distribution only, not to model 'y'"},
    {"AlphaOfZero", "", {"--alpha", "0"},
     "--alpha ('alpha') = 0 is out of range: alpha lies between 0 and 1 (say 0.05)"},
    {"AlphaNotANumber", "", {"--alpha", "5%"}, "--alpha: '5%' is not a number (say 0.05)"},
    {"PointMassNotANumber", "", {"--point-mass", "zero"}, "--point-mass: 'zero' is not a number (say 0)"},
    {"ConstantWithoutPointMass", "", {"--dist", "constant"},
     "the model 'y ~ x' is a constant (a point mass), which needs its value: give value = V in its [[model]] table, "
     "or, on the command line, --point-mass V beside a model of the distribution of the other rows (--dist)"},
    {"ConstantBesideItsPointMass", "", {"--dist", "constant", "--point-mass", "3"},
     "the model 'y ~ x' is a constant (a point mass), which needs its value: give value = V in its [[model]] table, "
     "or, on the command line, --point-mass V beside a model of the distribution of the other rows (--dist)"},
    {"PointMassAlone", "[[model]]\nformula = 'y ~ 1'\ndist = 'constant'\nvalue = 3\n", {},
     "the model 'y ~ 1' is a point mass at 3 alone, which has no parameter to fit: add a model of the distribution "
     "of the other rows beside it (another [[model]] table, or --formula with --dist and --point-mass 3)"},
    // Two point masses named as the user wrote them; two share rows when their values lie
    // within twice the tolerance epsilon (1e-13 by default) of each other, ends included.
    {"PointMassTwice", "", {"--point-mass", "0", "--point-mass", "0"},
     "--point-mass 0 is given twice: two point masses at one value leave only the sum of their probabilities "
     "determined; give each value once"},
    {"PointMassTwiceInTheFile",
     kFormula + "[[model]]\nname = 'zeros'\ndist = 'constant'\nvalue = 0\n[[model]]\nname = 'nulls'\n"
                "dist = 'constant'\nvalue = -0.0\n",
     {},
     "the [[model]] table 2 (name = 'zeros') and the [[model]] table 3 (name = 'nulls') give the point mass at 0 "
     "twice: two point masses at one value leave only the sum of their probabilities determined; give each value "
     "once"},
    {"PointMassInTheFileAndOnTheCommandLine", kFormula + "[[model]]\ndist = 'constant'\nvalue = 0\n",
     {"--point-mass", "0.0"},
     "the [[model]] table 2 (value = 0) and --point-mass 0.0 give the point mass at 0 twice: two point masses at one "
     "value leave only the sum of their probabilities determined; give each value once"},
    {"PointMassesTwiceEpsilonApart", "", {"--point-mass", "0", "--point-mass", "2e-13"},
     "--point-mass 0 and --point-mass 2e-13 give point masses at 0 and 2e-13, which take the same rows (those within "
     "the tolerance epsilon, 1e-13, of both): two point masses that take the same rows leave only the sum of their "
     "probabilities determined; give each value once"},
    {"PointMassesWithinAGivenEpsilon", "[tolerances]\nepsilon = 0.5\n", {"--point-mass", "0", "--point-mass", "1"},
     "--point-mass 0 and --point-mass 1 give point masses at 0 and 1, which take the same rows (those within the "
     "tolerance epsilon, 0.5, of both): two point masses that take the same rows leave only the sum of their "
     "probabilities determined; give each value once"},
    // Several responses belong to the distributions of category counts.
    {"SeveralResponsesOfANormal", "[[model]]\nformula = 'cbind(y, x) ~ 1'\n", {},
     "the formula 'cbind(y, x) ~ 1' names 2 responses, but the Normal distribution models one: several responses "
     "(cbind) are the category counts of the Multinomial, Multinomial Cluster, Dirichlet-Multinomial distributions "
     "only; fit each response by a formula of its own"},
    {"SeveralResponsesOfAPoisson", "[[model]]\nformula = 'cbind(y, x) ~ 1'\ndist = 'poisson'\n", {},
     "the formula 'cbind(y, x) ~ 1' names 2 responses, but the Poisson distribution models one: several responses "
     "(cbind) are the category counts of the Multinomial, Multinomial Cluster, Dirichlet-Multinomial distributions "
     "only; fit each response by a formula of its own"},
    // A link the distribution does not take is refused, not fitted as another.
    {"CumulativeLinkOfANormal", "", {"--link", "cumulative logit"},
     "the Normal distribution does not take the Cumulative Logit link; it takes: Identity, Logit, Probit, Log, "
     "Complementary Log-Log, Log-Log, Reciprocal, Reciprocal Square, Power of Mean"},
    {"ProbitLinkOfAMultinomialCluster", "", {"--dist", "multinomial cluster", "--link", "probit"},
     "the Multinomial Cluster distribution does not take the Probit link; it takes: Logit"},
    {"LinkOfAPointMass", kFormula + "[[model]]\ndist = 'constant'\nvalue = 0\nlink = 'log'\n", {},
     "the Constant distribution does not take the Log link; it has no mean to link: leave the link out"},
    // Restrictions and degrees of freedom a fit could not use.
    {"RestrictionWithoutItsComponent", "", {"--components", "2", "--restrict", "x = 1"},
     "the restriction 'x = 1' names x without a component, in the model 'y ~ x' of 2 components: write x[1] for its "
     "coefficient in component 1, x[2] in component 2, ..."},
    {"RestrictionOfARangeWithoutItsComponent", "", {"--components", "1:2", "--restrict", "x[1] - Scale = 0"},
     "the restriction 'x[1] - Scale = 0' names Scale without a component, in the model 'y ~ x' of 2 components: "
     "write Scale[1] for its coefficient in component 1, Scale[2] in component 2, ..."},
    {"RestrictionBeyondWhatAFitEvaluates", "", {"--components", "2", "--restrict", "x[1] = 1e308"},
     "the restriction 'x[1] = 1e308' holds a number beyond 1e+100 in magnitude, which the fit cannot evaluate: "
     "restrict the parameters to values of the data's scale"},
    {"DegreesOfFreedomOfANormalInEffect", "", {"--dist", "t", "--df", "1e200"},
     "the degrees of freedom of the t in model 'y' are 1e+200, more than 1e+06: a t of so many is the normal "
     "distribution to the digits a fit keeps; give --dist normal, or fewer degrees of freedom ('df', --df)"},
    // Lists and names.
    {"EmptyClassList", "", {"-c", ",", "-q"},
     "--class ',' holds an empty name: give a variable name, or several separated by commas"},
    {"EmptyNameInAClassList", "", {"--class", "g,,x"},
     "--class 'g,,x' holds an empty name: give a variable name, or several separated by commas"},
    {"EmptyTableList", "", {"--table", ","},
     "--table ',' holds an empty name: give a table name, or several separated by commas"},
    // A name is counted as the engine counts it, in UTF-16 units, and quoted by whole characters.
    {"ModelNameTooLong", kFormula + "name = '" + std::string(32768, 'n') + "'\n", {},
     "the model name 'nnnnnnnnnnnnnnnnnnnn...' is 32768 characters long: a name takes at most 32767 (a character "
     "beyond U+FFFF counts as two)"},
    {"ModelNameOfThreeByteCharactersTooLong", kFormula + "name = '" + repeated("\u20ac", 32768) + "'\n", {},
     "the model name '" + repeated("\u20ac", 6) + "...' is 32768 characters long: a name takes at most 32767 (a "
     "character beyond U+FFFF counts as two)"},
    {"ModelNameBeyondUFFFFTooLong", kFormula + "name = 'x" + repeated("\U0001F600", 16384) + "'\n", {},
     "the model name 'x" + repeated("\U0001F600", 4) + "...' is 32769 characters long: a name takes at most 32767 (a "
     "character beyond U+FFFF counts as two)"},
    {"UnknownRuleOnTheCommandLine", "", {"--observation-rule", "never"},
     "unknown observation rule 'never'; known: any-outside, design-only, all-outside"},
    {"ChainSettingsWithoutBayes", "", {"--iterations", "100"},
     "--sampler, --iterations, --burn-in, --thin, --point-estimate and --posterior apply to a Bayesian fit: add "
     "--bayes (or a [bayes] table to the model file)"},
    {"ChainSettingsOfADisabledBayesBlock", "[bayes]\nenabled = false\n", {"--sampler", "gibbs"},
     "--sampler, --iterations, --burn-in, --thin, --point-estimate and --posterior apply to a Bayesian fit: add "
     "--bayes (or a [bayes] table to the model file)"},
    {"NoIterationsOnTheCommandLine", "", {"--bayes", "--iterations", "0"},
     "--iterations: the number of iterations 0 is out of range (1 to 2147483647)"},
    {"NegativeBurnInOnTheCommandLine", "", {"--bayes", "--burn-in", "-5"},
     "--burn-in: the number of burn-in iterations -5 is out of range (0 to 2147483647)"},
    {"ThinningOfZeroOnTheCommandLine", "", {"--bayes", "--thin", "0"},
     "--thin: the thinning 0 is out of range (1 to 2147483647)"},
    {"UnknownSamplerOnTheCommandLine", "", {"--bayes", "--sampler", "hmc"},
     "unknown sampler 'hmc'; known: gibbs, metropolis"},
    {"UnknownPointEstimateOnTheCommandLine", "", {"--bayes", "--point-estimate", "mode"},
     "unknown point estimate 'mode'; known: mean, map"},
    // The [score] table and the score options.
    {"MisspelledScoreKey", "[score]\nstatistic = 'predicted'\n", {}, "{file}unknown key 'score.statistic' (line 2)"},
    {"UnknownScoreStatistic", "[score]\nstatistics = ['predicted', 'odds']\n", {},
     "{file}'score.statistics': unknown statistic 'odds'; known: predicted, residual, variance, loglik, prior, "
     "posterior, component, linear-predictor (line 2)"},
    {"ScoreStatisticTwice", "[score]\nstatistics = 'posterior, Posterior'\n", {},
     "{file}'score.statistics': the statistic 'posterior' is named twice (line 2)"},
    {"ScoreStatisticsAsNumber", "[score]\nstatistics = 3\n", {},
     "{file}'score.statistics' must be a text or a list of texts, not the number 3 (line 2)"},
    {"ScoreAlphaOfOne", "[score]\nalpha = 1\n", {},
     "{file}'score.alpha' = 1 is out of range (line 2): it lies strictly between 0 and 1"},
    {"NegativeComponentLimit", "[score]\ncomponent_limit = -1\n", {},
     "{file}'score.component_limit' = -1 is out of range (line 2): give 0 to 2147483647"},
    {"ScoreStatsWithoutScore", "", {"--score-stats", "predicted"},
     "--score-stats chooses the statistics of --score FILE: add --score"},
    {"UnknownScoreStatOnTheCommandLine", "", {"--score", "/nonexistent/scores.csv", "--score-stats", "predicted,odds"},
     "--score-stats: unknown statistic 'odds'; known: predicted, residual, variance, loglik, prior, posterior, "
     "component, linear-predictor"},
    {"ScoreIntoAMissingFolder", "", {"--score", "/nonexistent/scores.csv"},
     "--score '/nonexistent/scores.csv': cannot create it: No such file or directory"},
    {"LinearPredictorsOfAMultinomial", "", {"--dist", "multinomial", "--class", "g", "--score", "/nonexistent/s.csv",
                                            "--score-stats", "linear-predictor"},
     "--score-stats: linear-predictor is not offered for a multinomial model (one linear predictor per category)"},
};

// Keeps track of the paths a case uses and clears them afterwards. GoogleTest builds a new fixture
// object for each row, so the list starts empty every time and no row sees the paths of another.
class CliModelFileTest : public ::testing::TestWithParam<BadInput> {
protected:
    // Runs after the test body even when expectations in it have failed, so a refusal that went
    // wrong and did write output leaves nothing behind for the next row.
    void TearDown() override
    {
        // remove_all fits each kind of path in the list: a plain file, a folder with tables in it
        // if the command wrote one, and a path that no longer exists, for which it returns 0
        // without an error. A plain remove would fail on a folder that is not empty.
        for (const std::string& path : files) fs::remove_all(path);
    }
    // Writes a file and remembers its path for TearDown. The test also calls it with empty text
    // just to obtain a path for an output, and then deletes the file itself; the path stays in the
    // list, so whatever the command might create there is still cleaned up.
    std::string file(const std::string& name, const std::string& text)
    {
        // The helper returns the path it wrote to, and that path, not the bare name, is what the
        // command line, the messages and the cleanup have to use.
        files.push_back(enginetest::writeCsv(name, text));
        // Returned by value, so the caller's string stays valid when a later call makes the vector
        // grow and move its elements.
        return files.back();
    }
    // Filled by file() and read by TearDown. A path belongs here as soon as something may exist at
    // it, whether the test or the command creates it.
    std::vector<std::string> files;
};

// Works in three steps: create the inputs and reserve the output paths, build the argument list
// from the row, then run the command once and check what it left. The checks are all EXPECTs, so
// one failing row reports its status, message and stray output together instead of stopping at the
// first.
TEST_P(CliModelFileTest, IsRefusedWithOneMessageAndNothingWritten)
{
    const BadInput& c = GetParam();
    // The column names are the ones the rows refer to: y and x in the formulas, restrictions and
    // cbind, g in the class lists. g holds texts with two levels, a and b, so it can serve as a
    // class variable and x as a numeric effect.
    const std::string data = file("model_file_data.csv", "y,x,g\n1,2,a\n2,3,b\n3,5,a\n4,4,b\n0,1,a\n0,6,b\n");
    // Created only to learn its path, and removed below before the command runs.
    const std::string json = file("model_file_tables.json", "");
    // Also written as a plain file at first, although the command is to take the path as a folder.
    // It has to be gone before the run, or a file would stand where the folder belongs.
    const std::string dir = file("model_file_tables", "");
    // Both outputs must be absent at the start, because the checks at the end take the mere
    // existence of a path as proof that the command wrote something. Left in place, the empty
    // placeholders would make every row fail.
    fs::remove(json);
    fs::remove(dir);
    // A path for the posterior sample, obtained and cleared in the same way as the two above. It
    // is prepared for every row but handed to the command only when the row's own arguments ask
    // for a Bayesian fit.
    const std::string sample = file("model_file_sample.csv", "");
    fs::remove(sample);
    // Each row asks for both kinds of output, the JSON file and the folder of tables, so that a
    // command that went on past the bad input would have somewhere to write and be noticed.
    std::vector<std::string> args{"fit", data, "--json", json, "--tables-dir", dir, "--quiet"};
    // Without a Bayesian fit, --posterior is itself refused with a message of its own, as the row
    // ChainSettingsWithoutBayes shows for --iterations, and that could take the place of the
    // message a row expects. The test looks only at the row's arguments, so a row that has its
    // [bayes] table in the model file runs without this option.
    if (std::find(c.args.begin(), c.args.end(), "--bayes") != c.args.end()) args.insert(args.end(), {"--posterior", sample});
    // A copy, because the row is const and the path of the model file is filled in below.
    std::string expected = c.message;
    // Rows with an empty text test the command line alone: they get no --model-file option, and
    // their messages are compared as they stand in the table.
    if (!c.modelFile.empty()) {
        const std::string path = file("model_file.toml", c.modelFile);
        args.insert(args.end(), {"--model-file", path});
        if (const size_t at = expected.find("{file}"); at != std::string::npos)
            expected.replace(at, 6, "model file '" + path + "': ");
    }
    // Gives the command a model when the file has none, so that a row about, say, alpha or a
    // thread count is not refused for lacking a formula instead. The search is for the double
    // brackets, so ModelAsOneTable, with its single [model], gets the formula too. For rows
    // without a model file the text is empty, nothing is found and the formula is added.
    if (c.modelFile.find("[[model]]") == std::string::npos) args.insert(args.end(), {"--formula", "y ~ x"});
    // The row's arguments come last, after the data file, the outputs, the model file and the
    // formula, so they can add to any of these.
    args.insert(args.end(), c.args.begin(), c.args.end());

    // Everything the command reads has to exist by now, and the three output paths have to be
    // free. The result carries the exit status and the two output streams apart, which lets the
    // checks tell a message from a printed table.
    const commandtest::CommandRun run = commandtest::runVarnix(args);
    // Status 2 is the one expected for every row, whether the fault lies in the model file or in
    // the options. The text of stderr is added to a failure, since it usually tells what the
    // command objected to instead.
    EXPECT_EQ(run.status, 2) << run.err;
    std::istringstream err(run.err);
    std::string first;
    // Only the first line is compared, so further lines on stderr do not matter. If stderr is
    // empty, the string stays empty and the comparison below fails, so a silent refusal does not
    // pass.
    std::getline(err, first);
    // The prefix is added here once, so the rows hold only the text after it.
    EXPECT_EQ(first, "ERROR: " + expected);
    // A refusal belongs on stderr alone; anything on stdout would mean that the command had begun
    // to report before it stopped.
    EXPECT_TRUE(run.out.empty()) << run.out;
    // These paths were cleared before the run, so anything found at them now was created by the
    // command.
    EXPECT_FALSE(fs::exists(json));
    EXPECT_FALSE(fs::exists(dir));
    // This says something only for rows with "--bayes" in their arguments; for the others the path
    // was never passed to the command.
    EXPECT_FALSE(fs::exists(sample));
}

// Makes one test of each row and names it after the row, as in
// Cases/CliModelFileTest.IsRefusedWithOneMessageAndNothingWritten/NoThreads, so a single case can
// be picked with a filter. Without the lambda the tests would be numbered, and inserting a row
// would rename those after it. A new case needs nothing but a new row in the table.
INSTANTIATE_TEST_SUITE_P(Cases, CliModelFileTest, ::testing::ValuesIn(kCases),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
