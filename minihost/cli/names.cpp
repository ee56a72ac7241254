// Name tables of the varnix command. Display names come from the catalog's message
// texts, so a name the tables show is a name the command accepts.
#include "minihost/cli/names.h"

#include <cctype>
#include <iterator>

#include "catalog/messages.h"
#include "host/model_spec.h"
#include "host/options.h"
#include "minihost/minihost.h"

namespace cli {
namespace {

// The English text of a catalog message, by number.
std::string messageText(uint32_t number)
{
    switch (number) {
#define MSG(number, name, signature, text) \
    case number: return mh::narrow(text);
#include "catalog/messages.def"
#undef MSG
        default: return std::string();
    }
}

// Lower case without blanks, hyphens, underscores and dots.
std::string folded(const std::string& name)
{
    std::string out;
    for (char c : name)
        if (!std::isspace(static_cast<unsigned char>(c)) && c != '-' && c != '_' && c != '.')
            out += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return out;
}

struct Named {
    uint32_t code;
    uint32_t message;     // display name
    const char* keyword;  // a second accepted name, or null
};

// Distributions a response model can have (the inverse gamma serves priors only).
constexpr Named kDistributions[] = {
    {DIST_NORMAL, VARNIX_Dist_Normal, "gaussian"},
    {DIST_POISSON, VARNIX_Dist_Poisson, nullptr},
    {DIST_BINOMIAL, VARNIX_Dist_Binomial, nullptr},
    {DIST_BINARY, VARNIX_Dist_Binary, nullptr},
    {DIST_GAMMA, VARNIX_Dist_Gamma, nullptr},
    {DIST_INVERSE_GAUSSIAN, VARNIX_Dist_InvGau, nullptr},
    {DIST_NEGATIVE_BINOMIAL, VARNIX_Dist_NegBin, "negbin"},
    {DIST_GEOMETRIC, VARNIX_Dist_Geom, nullptr},
    {DIST_EXPONENTIAL, VARNIX_Dist_Expo, nullptr},
    {DIST_LOGNORMAL, VARNIX_Dist_LogNormal, nullptr},
    {DIST_BETA, VARNIX_Dist_Beta, nullptr},
    {DIST_MULTINOMIAL, VARNIX_Dist_Multinomial, nullptr},
    {DIST_GENERALIZED_POISSON, VARNIX_Dist_GenPoi, nullptr},
    {DIST_CONSTANT, VARNIX_Dist_Constant, nullptr},
    {DIST_BINOMIAL_CLUSTER, VARNIX_Dist_BinClus, nullptr},
    {DIST_UNIFORM, VARNIX_Dist_Uniform, nullptr},
    {DIST_TRUNCATED_NORMAL, VARNIX_Dist_TruncNorm, nullptr},
    {DIST_TRUNCATED_POISSON, VARNIX_Dist_TruncPoi, nullptr},
    {DIST_TRUNCATED_NEGATIVE_BINOMIAL, VARNIX_Dist_TruncNegBin, nullptr},
    {DIST_BETA_BINOMIAL, VARNIX_Dist_BetaBin, nullptr},
    {DIST_T, VARNIX_Dist_T, nullptr},
    {DIST_WEIBULL, VARNIX_Dist_Weibull, nullptr},
    {DIST_FOLDED_NORMAL, VARNIX_Dist_FNormal, nullptr},
    {DIST_TRUNCATED_EXPONENTIAL, VARNIX_Dist_TruncExpo, nullptr},
    {DIST_TRUNCATED_LOGNORMAL, VARNIX_Dist_TruncLogN, nullptr},
    {DIST_MULTINOMIAL_CLUSTER, VARNIX_Dist_MultiClus, nullptr},
    {DIST_DIRICHLET_MULTINOMIAL, VARNIX_Dist_DiriMult, nullptr},
};

constexpr Named kLinks[] = {
    {LINK_IDENTITY, VARNIX_Link_Identity, nullptr},
    {LINK_LOGIT, VARNIX_Link_Logit, nullptr},
    {LINK_PROBIT, VARNIX_Link_Probit, nullptr},
    {LINK_LOG, VARNIX_Link_Log, nullptr},
    {LINK_CLOGLOG, VARNIX_Link_CLogLog, "cloglog"},
    {LINK_LOGLOG, VARNIX_Link_LogLog, nullptr},
    {LINK_RECIPROCAL, VARNIX_Link_Recip, nullptr},
    {LINK_RECIPROCAL_SQUARE, VARNIX_Link_Pow_2, nullptr},
    {LINK_POWER, VARNIX_Link_Pom, "power"},
    {LINK_CUMULATIVE_PROBIT, VARNIX_Link_CumProbit, nullptr},
    {LINK_CUMULATIVE_LOGIT, VARNIX_Link_CumLogit, nullptr},
    {LINK_CUMULATIVE_CLOGLOG, VARNIX_Link_CumCLogLog, nullptr},
    {LINK_CUMULATIVE_LOGLOG, VARNIX_Link_CumLogLog, nullptr},
    {LINK_GENERALIZED_LOGIT, VARNIX_Link_GLOGIT, nullptr},
};

// The techniques that optimize (no optimization at all is not offered: a fit needs
// estimates to report).
constexpr Named kTechniques[] = {
    {TECH_TRUREG, VARNIX_Tech_Trureg, "trureg"},
    {TECH_NEWRAP, VARNIX_Tech_Newrap, "newrap"},
    {TECH_NRRIDG, VARNIX_Tech_Nrridg, "nrridg"},
    {TECH_DBLDOG, VARNIX_Tech_Dbldog, "dbldog"},
    {TECH_DQUANEW, VARNIX_Tech_Dquanew, "quanew"},
    {TECH_CONGRA, VARNIX_Tech_Congra, "congra"},
    {TECH_NMSIMP, VARNIX_Tech_Nmsimp, "nmsimp"},
};

// Items named by a word of the command's own (not a catalog text), with a second
// accepted word or null.
template <typename Code>
struct Keyword {
    Code code;
    const char* name;
    const char* keyword;
};

// Selection criteria by the keywords of the fit statistics.
constexpr Keyword<int32_t> kCriteria[] = {
    {CRIT_M2LOGL, "-2LogL", "m2logl"}, {CRIT_AIC, "AIC", nullptr},       {CRIT_AICC, "AICC", nullptr},
    {CRIT_BIC, "BIC", nullptr},         {CRIT_PEARSON, "Pearson", nullptr}, {CRIT_GRADIENT, "Gradient", "maxgrad"},
    {CRIT_DIC, "DIC", nullptr},         {CRIT_LAST, "Last", nullptr},       {CRIT_FIRST, "First", nullptr},
};

// Observation rules by what drops a row whose response lies outside a support: its
// being outside the support of any statement, of none (only the designs' missing
// values drop rows), or of every statement.
constexpr Keyword<uint32_t> kObservationRules[] = {
    {OBSRULE_ANY_OUTSIDE, "any-outside", nullptr},
    {OBSRULE_DESIGN_ONLY, "design-only", nullptr},
    {OBSRULE_ALL_OUTSIDE, "all-outside", nullptr},
};

// The samplers by name, to the useMetropolis byte of the Bayesian options: the Gibbs
// sampler where the model allows one (the engine switches to Metropolis where it does
// not, and says so), or Metropolis sampling throughout.
constexpr Keyword<uint8_t> kSamplers[] = {{0, "gibbs", nullptr}, {1, "metropolis", nullptr}};

constexpr Keyword<int32_t> kPointEstimates[] = {{POINT_MEAN, "mean", nullptr}, {POINT_MAP, "map", nullptr}};

// Where the chain starts: from the data, the priors' modes, a draw from the priors, or
// the maximum-likelihood estimates.
constexpr Keyword<int32_t> kInitialValues[] = {{INIT_DATA, "data", nullptr},
                                               {INIT_PRIOR_MODE, "prior-mode", nullptr},
                                               {INIT_PRIOR_DRAW, "prior-draw", nullptr},
                                               {INIT_MLE, "mle", nullptr}};

// The distributions a prior can have.
constexpr Keyword<int32_t> kPriors[] = {{DIST_NORMAL, "normal", nullptr},
                                        {DIST_GAMMA, "gamma", nullptr},
                                        {DIST_BETA, "beta", nullptr},
                                        {DIST_UNIFORM, "uniform", nullptr},
                                        {DIST_INVERSE_GAMMA, "inverse-gamma", "igamma"}};

template <typename Code, size_t N>
bool lookUpKeyword(const Keyword<Code> (&table)[N], const std::string& name, Code& code)
{
    const std::string key = folded(name);
    for (const Keyword<Code>& k : table) {
        if (folded(k.name) == key || (k.keyword && folded(k.keyword) == key)) {
            code = k.code;
            return true;
        }
    }
    return false;
}

template <typename Code, size_t N>
std::string keywordNames(const Keyword<Code> (&table)[N])
{
    std::string out;
    for (const Keyword<Code>& k : table) out += (out.empty() ? "" : ", ") + std::string(k.name);
    return out;
}

template <typename Table>
const Named* findNamed(const Table& table, const std::string& name)
{
    const std::string key = folded(name);
    for (const Named& n : table)
        if (folded(messageText(n.message)) == key || (n.keyword && folded(n.keyword) == key)) return &n;
    return nullptr;
}

template <typename Table>
bool lookUp(const Table& table, const std::string& name, uint32_t& code)
{
    const Named* n = findNamed(table, name);
    if (n) code = n->code;
    return n != nullptr;
}

// The display names of the table's items whose code `keep` accepts.
template <typename Table, typename Keep>
std::string namesOf(const Table& table, Keep keep)
{
    std::string out;
    for (const Named& n : table)
        if (keep(n.code)) out += (out.empty() ? "" : ", ") + messageText(n.message);
    return out;
}

template <typename Table>
std::string namesOf(const Table& table)
{
    return namesOf(table, [](uint32_t) { return true; });
}

template <typename Table>
std::string nameOf(const Table& table, uint32_t code)
{
    return namesOf(table, [code](uint32_t c) { return c == code; });
}

}  // namespace

bool distributionCode(const std::string& name, uint32_t& code) { return lookUp(kDistributions, name, code); }
bool linkCode(const std::string& name, uint32_t& code) { return lookUp(kLinks, name, code); }
bool techniqueCode(const std::string& name, uint32_t& code) { return lookUp(kTechniques, name, code); }

bool criterionCode(const std::string& name, int32_t& code) { return lookUpKeyword(kCriteria, name, code); }
bool observationRuleCode(const std::string& name, uint32_t& code)
{
    return lookUpKeyword(kObservationRules, name, code);
}

bool samplerCode(const std::string& name, uint8_t& useMetropolis) { return lookUpKeyword(kSamplers, name, useMetropolis); }
bool pointEstimateCode(const std::string& name, int32_t& code) { return lookUpKeyword(kPointEstimates, name, code); }
bool initialValuesCode(const std::string& name, int32_t& code) { return lookUpKeyword(kInitialValues, name, code); }
bool priorCode(const std::string& name, int32_t& code) { return lookUpKeyword(kPriors, name, code); }

std::string distributionNames() { return namesOf(kDistributions); }
// The generalized logit is the link of the mixing probabilities' model alone: no
// response distribution takes it.
std::string linkNames()
{
    return namesOf(kLinks, [](uint32_t link) { return link != LINK_GENERALIZED_LOGIT; });
}
std::string techniqueNames() { return namesOf(kTechniques); }

std::string distributionName(uint32_t code) { return nameOf(kDistributions, code); }
std::string linkName(uint32_t code) { return nameOf(kLinks, code); }
bool linkTaken(uint32_t dist, uint32_t link)
{
    constexpr LinkSet kCumulative = linkBit(LINK_CUMULATIVE_PROBIT) | linkBit(LINK_CUMULATIVE_LOGIT) |
                                    linkBit(LINK_CUMULATIVE_CLOGLOG) | linkBit(LINK_CUMULATIVE_LOGLOG);
    LinkSet taken = distAllowedLinks(dist);
    if (dist == DIST_CONSTANT || dist == DIST_UNIFORM) taken = 0;
    else if (dist == DIST_MULTINOMIAL_CLUSTER) taken &= linkBit(LINK_LOGIT);
    else if (!takesSeveralResponses(dist)) taken &= ~kCumulative;
    return (taken & linkBit(link)) != 0;
}
std::string allowedLinkNames(uint32_t dist)
{
    return namesOf(kLinks, [dist](uint32_t link) { return linkTaken(dist, link); });
}
std::string trialsDistributionNames() { return namesOf(kDistributions, distUsesTrials); }
std::string catalogText(uint32_t number) { return messageText(number); }

bool takesSeveralResponses(uint32_t dist)
{
    return dist == DIST_MULTINOMIAL || dist == DIST_MULTINOMIAL_CLUSTER || dist == DIST_DIRICHLET_MULTINOMIAL;
}
std::string severalResponsesDistributionNames() { return namesOf(kDistributions, takesSeveralResponses); }

std::string criterionNames() { return keywordNames(kCriteria); }
std::string observationRuleNames() { return keywordNames(kObservationRules); }
std::string samplerNames() { return keywordNames(kSamplers); }
std::string pointEstimateNames() { return keywordNames(kPointEstimates); }
std::string initialValuesNames() { return keywordNames(kInitialValues); }
std::string priorNames() { return keywordNames(kPriors); }

}  // namespace cli
