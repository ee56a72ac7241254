// The names a user gives the varnix command for distributions, links, optimization
// techniques, selection criteria, observation rules and the Bayesian settings: the names the tables display (from the message
// catalog), matched without regard to case, blanks, hyphens, underscores and dots.
#pragma once
#include <cstdint>
#include <string>

namespace cli {

// The code of the named item; false when the name is unknown.
bool distributionCode(const std::string& name, uint32_t& code);
bool linkCode(const std::string& name, uint32_t& code);
bool techniqueCode(const std::string& name, uint32_t& code);
bool criterionCode(const std::string& name, int32_t& code);
bool observationRuleCode(const std::string& name, uint32_t& code);
// The Bayesian words: the sampler (to the useMetropolis byte), the point estimate
// (POINT_*), the chain's initial values (INIT_*) and a prior's distribution (DIST_*).
bool samplerCode(const std::string& name, uint8_t& useMetropolis);
bool pointEstimateCode(const std::string& name, int32_t& code);
bool initialValuesCode(const std::string& name, int32_t& code);
bool priorCode(const std::string& name, int32_t& code);

// The accepted names of each kind, comma-separated, for messages and --help.
std::string distributionNames();
std::string linkNames();
std::string techniqueNames();
std::string criterionNames();
std::string observationRuleNames();
std::string samplerNames();
std::string pointEstimateNames();
std::string initialValuesNames();
std::string priorNames();

// The display name of one distribution or link code; empty for a code the command
// does not offer.
std::string distributionName(uint32_t code);
std::string linkName(uint32_t code);
// Whether the command fits a response of the distribution with the link: a link the
// likelihood evaluates for it (distAllowedLinks), but a cumulative link only for the
// ordered categories of a multinomial or Dirichlet-multinomial (for one response the
// likelihood takes its ordinary counterpart, a fit of another link than the one
// named), the logit alone for a multinomial cluster (its derivatives are the logit's),
// and none for a constant or a uniform, which have no mean to link.
bool linkTaken(uint32_t dist, uint32_t link);
// The links linkTaken gives the distribution, comma-separated.
std::string allowedLinkNames(uint32_t dist);
// The distributions that read a trials variable (distUsesTrials), comma-separated.
std::string trialsDistributionNames();
// The distributions of several responses (cbind(...)), the category counts of the
// multinomial family, and their names, comma-separated.
bool takesSeveralResponses(uint32_t dist);
std::string severalResponsesDistributionNames();

// The English text of a catalog message, by number; empty for a number not in the catalog.
std::string catalogText(uint32_t number);

}  // namespace cli
