// The names a user gives the varnix command for distributions, links, optimization
// techniques, selection criteria and observation rules: the names the tables display (from the message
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

// The accepted names of each kind, comma-separated, for messages and --help.
std::string distributionNames();
std::string linkNames();
std::string techniqueNames();
std::string criterionNames();
std::string observationRuleNames();

}  // namespace cli
