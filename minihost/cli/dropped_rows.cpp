// The rows a fit leaves out, counted and said on standard error.
#include "minihost/cli/dropped_rows.h"

#include <cstdio>

#include "host/missing.h"
#include "host/model_spec.h"
#include "minihost/cli/names.h"
#include "minihost/data_source/data_source.h"

namespace cli {
namespace {

// The bounds a statement gives (a uniform's or a truncated distribution's) as a range of
// the response named y; a bound left out bounds nothing.
std::string boundsText(const ModelStatement& m, const std::string& y)
{
    const bool lower = !engIsMissing(m.lower), upper = !engIsMissing(m.upper);
    if (lower && upper) return numberText(m.lower) + " <= " + y + " <= " + numberText(m.upper);
    if (lower) return y + " >= " + numberText(m.lower);
    return upper ? y + " <= " + numberText(m.upper) : y + " within its bounds";
}

// The support of the distribution's code in words, before any truncation bounds. (The
// engine's epsilon is left out: a value "> 0" is one beyond it.)
std::string codeSupportText(const ModelStatement& m, const std::string& y, const std::string& n)
{
    switch (distSupport(m.dist)) {
        case SUPPORT_ANYWHERE: return std::string();
        case SUPPORT_NONNEGATIVE: return y + " >= 0";
        case SUPPORT_TRIALS:
            return n.empty() ? "0 <= " + y + " <= 1 without a trials variable"
                             : "0 <= " + y + " <= " + n + ", " + n + " > 0";
        case SUPPORT_UNIT_INTERVAL: return "0 <= " + y + " <= 1";
        case SUPPORT_POSITIVE: return y + " > 0";
        case SUPPORT_ZERO_AT_UNIT_WEIGHT: return y + " >= 0, or " + y + " > 0 at a weight other than 1";
        case SUPPORT_ZERO_UNWEIGHTED: return y + " >= 0 without a weight variable, " + y + " > 0 with one";
        case SUPPORT_OPEN_UNIT_INTERVAL: return "0 < " + y + " < 1";
        case SUPPORT_CATEGORY:
            return n.empty() ? "counts of 0 or more, not all 0"
                             : "counts of 0 or more adding up to at most " + n + ", " + n + " > 0";
        case SUPPORT_CONSTANT: return y + " = " + numberText(m.constantValue);
        case SUPPORT_UNIFORM_BOUNDS: return boundsText(m, y);
        case SUPPORT_POSITIVE_COUNT: return y + " >= 1";
    }
    return std::string();
}

}  // namespace

std::string supportText(const ModelStatement& m, const std::string& y, const std::string& n)
{
    const std::string support = codeSupportText(m, y, n);
    if (!distTruncated(m.dist)) return support;
    // The bounds follow the code's support, after a semicolon where its words hold a
    // comma of their own.
    if (support.empty()) return boundsText(m, y);
    return support + (support.find(',') == std::string::npos ? ", " : "; ") + boundsText(m, y);
}

void noteDroppedRows(const FitRequest& request, DataSource* source)
{
    const auto note = [&](const std::string& variable, const char* what, bool (*dropped)(double)) {
        if (variable.empty()) return;
        const int64_t rows = mh::countValues(source, variable, dropped);
        if (rows <= 0) return;
        std::fprintf(stderr, "NOTE: %lld row%s with a %s (%s) %s left out of the fit.\n", static_cast<long long>(rows),
                     rows == 1 ? "" : "s", what, variable.c_str(), rows == 1 ? "is" : "are");
    };
    note(request.weight, "weight of 0 or less", [](double w) { return w <= 0; });
    note(request.frequency, "frequency below 1", [](double f) { return f < 1; });
}

namespace {

// Every statement a point mass: a row is left out where its response is at none of
// them, said once with their values (each statement counts the same rows).
bool warnAtNoPointMass(const FitRequest& request, const std::vector<const ModelStatement*>& models,
                       const std::vector<double>& dropped)
{
    if (models.empty() || dropped.empty() || models.front()->formula.responses.empty()) return false;
    for (const ModelStatement* m : models)
        if (m->dist != DIST_CONSTANT) return false;
    const auto rows = static_cast<long long>(dropped.front());
    if (rows <= 0) return true;
    const std::string& y = models.front()->formula.responses.front();
    std::string values;
    for (size_t i = 0; i < models.size(); ++i)
        values += (i == 0 ? "" : i + 1 == models.size() ? " or " : ", ") + numberText(models[i]->constantValue);
    std::fprintf(stderr, "WARNING: %lld row%s of '%s' %s a response %s at none of the point masses (%s = %s) and %s "
                         "left out of the fit.\n",
                 rows, rows == 1 ? "" : "s", request.dataPath.c_str(), rows == 1 ? "has" : "have", y.c_str(),
                 y.c_str(), values.c_str(), rows == 1 ? "is" : "are");
    return true;
}

}  // namespace

void warnSupportDrops(const FitRequest& request, const std::vector<const ModelStatement*>& models,
                      const std::vector<double>& dropped, DataSource* source)
{
    const bool everyOutside = request.options.observationRule == OBSRULE_ALL_OUTSIDE;
    if (everyOutside && warnAtNoPointMass(request, models, dropped)) return;
    for (size_t i = 0; i < models.size() && i < dropped.size(); ++i) {
        const ModelStatement& m = *models[i];
        const auto rows = static_cast<long long>(dropped[i]);
        if (rows <= 0 || m.formula.responses.empty() || (everyOutside && m.dist == DIST_CONSTANT)) continue;
        const std::string& y = m.formula.responses.front();
        std::fprintf(stderr, "WARNING: %lld row%s of '%s' %s a response outside the support of the %s "
                             "distribution of the model '%s' (%s) and %s left out of the fit.\n",
                     rows, rows == 1 ? "" : "s", request.dataPath.c_str(), rows == 1 ? "has" : "have",
                     distributionName(m.dist).c_str(), m.formulaText.c_str(), supportText(m, y, request.trials).c_str(),
                     rows == 1 ? "is" : "are");
        if (distSupport(m.dist) == SUPPORT_TRIALS && request.trials.empty() &&
            mh::countValues(source, y, [](double v) { return v > 1; }) > 0)
            std::fprintf(stderr, "HINT: a %s response above 1 needs --trials: the response counts events, and "
                                 "--trials names the variable of each row's number of trials.\n",
                         distributionName(m.dist).c_str());
    }
}

}  // namespace cli
