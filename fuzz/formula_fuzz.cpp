// The bytes as the command's model formula (the first line) and linear restrictions
// (each further line), through their parsers and what the command derives from a
// parsed formula.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "minihost/cli/formula.h"
#include "minihost/cli/restrict.h"

// Where the results go, so that computing them is not optimized away.
static volatile size_t g_sink = 0;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    const std::string_view input(reinterpret_cast<const char*>(data), size);
    const size_t end = input.find('\n');
    const std::string formulaText(input.substr(0, end));

    cli::Formula formula;
    std::string error;
    if (cli::parseFormula(formulaText, formula, error)) {
        const std::string effects = cli::designEffects(formula);
        const auto variables = cli::dataVariables(formula);
        g_sink = effects.size() + variables.size();
    }

    for (size_t pos = end; pos != std::string_view::npos && pos < input.size();) {
        const size_t next = input.find('\n', pos + 1);
        const std::string line(input.substr(pos + 1, next == std::string_view::npos ? next : next - pos - 1));
        cli::Restriction restriction;
        cli::parseRestriction(line, restriction, error);
        pos = next;
    }
    return 0;
}
