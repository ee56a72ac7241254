// The posterior-statistics service ("drissel"): a statistics object copies the
// parameter columns of a "PosteriorSample" table (its committed rows, then the rows
// of the record handle attached to it) and computes from that copy the summaries,
// intervals, matrices and diagnostics that the host asks for, one operation each.
//
// Spectral densities at frequency zero, by diagnostic:
// - effective sample size and Monte Carlo standard error: gamma_0 tau, tau the
//   integrated autocorrelation time by the initial monotone sequence (Geyer, 1992);
// - Geweke: an autoregressive fit of each segment, order by AIC (spectrumAtZero);
// - Heidelberger-Welch: the same autoregressive fit, of the chain's second half for
//   the stationarity test and of the part kept for the half-width.
#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <exception>
#include <functional>
#include <memory>
#include <new>
#include <string>
#include <thread>
#include <vector>

#include "host/missing.h"
#include "host/posterior_statistics.h"
#include "minihost/minihost.h"
#include "minihost/posterior_statistics/posterior_math.h"

namespace mh {
namespace {

// These stand in when the caller names no lags. They still pass the filter in chooseLags, so a
// sample of 30 rows keeps 1, 5 and 10 and drops 50.
constexpr int32_t DEFAULT_LAGS[] = {1, 5, 10, 50};
constexpr std::u16string_view PARAMETER_PREFIX = u"Parm";
constexpr uint64_t JOURNAL_BUFFER_BYTES = 1024000;

// Everything known about one parameter column. The summary points at the sibling members
// (quantiles, ess, mcse and so on), so an instance must stay at one address once filled; that is
// why StatisticsObject holds them by unique_ptr and its vector may grow freely.
struct ParameterStats {
    std::u16string name;
    std::vector<double> chain;   // iteration order
    // Stays empty for a column with a missing or infinite value, so the quantile and interval
    // functions, which need at least one value, may be called on it only after finite() holds.
    std::vector<double> sorted;  // ascending, when every value is finite
    int64_t absent = 0;          // rows that do not reach the column
    PosteriorSummary summary{};
    PosteriorQuantiles quantiles{};
    // equalTail and hpd hold two values per interval level k: the lower end at 2k, the upper end
    // at 2k + 1.
    std::vector<double> percentiles, equalTail, hpd, autocorrelations;
    EffectiveSampleSize ess{};
    MonteCarloError mcse{};
    GewekeResult geweke{};
    RafteryLewisResult raftery{};
    HeidelbergerWelchResult heidelberger{};

    // Weaker than usable(): a constant column or one of a single iteration passes, so it still
    // gets percentiles and intervals although the diagnostics pass it over.
    bool finite() const { return (summary.condition & SUMMARY_NOT_FINITE) == 0; }
    bool usable() const { return summary.condition == 0; }  // finite, two values or more, not constant
};

// The state behind one handle. statsCompute must succeed before the other computations are
// allowed; they then add to the same ParameterStats objects. Pointers given to callers lead into
// this state and die with the next dropResults or with statsDestroy.
struct StatisticsObject {
    PosteriorStatistics head;  // first: the engine sees a PosteriorStatistics
    // Borrowed from the creation spec and not freed by statsDestroy. It must outlive any call of
    // statsCompute; statsReset sets it to null.
    Table* table = nullptr;
    int32_t workerCount = 1;
    // The highest severity reported since creation or the last reset. Querying it does not lower
    // it.
    int32_t severity = SEV_INFO;
    double seconds = 0;          // spent since the last query of them
    bool timed = false;          // some computation ran since that query
    bool computed = false;
    int32_t quantileDefinition = QUANTILE_DEFINITION_DEFAULT;
    // The common length of all chains, as appendRow adds one value to every column for a row it is
    // given.
    int64_t rows = 0;
    std::vector<std::unique_ptr<ParameterStats>> parameters;
    // Flat tables filled by statsConfigure, one block per parameter. A block of values is count,
    // mean, standard deviation and the percentiles; a block of extras is four numbers per interval
    // level.
    std::vector<double> values, extras;
    std::vector<int32_t> lags;
    std::vector<double> covariance, correlation;
};

// The cast relies on head being the first member, and on the handle having come from
// posteriorStatisticsCreate.
StatisticsObject* self(PosteriorStatistics* object) { return reinterpret_cast<StatisticsObject*>(object); }

// Turns variable arguments into the va_list that printText takes. `length` counts the characters
// of the format, not of the finished line.
Status printLine(Journal* journal, int32_t severity, const char16_t* format, int64_t length, ...)
{
    va_list args;
    va_start(args, length);
    const Status status = journal->printText(journal, severity, format, length, args);
    va_end(args);
    return status;
}

// Writes a line to the object's journal and raises the highest severity.
void report(StatisticsObject* o, int32_t severity, const char* format, ...)
{
    // vsnprintf cuts a longer message at 511 characters and still terminates it, so strlen below
    // is well defined.
    char text[512];
    va_list args;
    va_start(args, format);
    std::vsnprintf(text, sizeof text, format, args);
    va_end(args);
    // Raised before the journal is looked at, so the severity counts even when the line cannot be
    // written.
    o->severity = std::max(o->severity, severity);
    Journal* j = o->head.journal;
    if (!j || !j->printText) return;
    // The finished text goes in as an argument, not as the format, so a percent sign in a
    // parameter name is printed as it is. The 5 passed below is the length of this format, and the
    // int before the text is the precision that the asterisk reads.
    static constexpr char16_t LINE[] = u"%.*hs";
    printLine(j, severity, LINE, 5, static_cast<int>(std::strlen(text)), text);
}

std::string nameOf(const ParameterStats& p) { return narrow(p.name); }

// Runs one operation: its time is counted, and an allocation failure or a numerical
// error is reported and turned into a status instead of leaving the host.
template <typename Operation>
Status guarded(StatisticsObject* o, const char* what, Operation operation)
{
    const auto start = std::chrono::steady_clock::now();
    Status status = 0;
    try {
        status = operation();
    } catch (const std::bad_alloc&) {
        report(o, SEV_ERROR, "There is not enough memory to compute the %s.", what);
        status = HOST_NO_MEMORY;
    } catch (const std::exception& e) {
        report(o, SEV_ERROR, "The %s could not be computed: %s", what, e.what());
        status = HOST_NOT_AVAILABLE;
    }
    // Reached after a failure as well, since the handlers turn it into a status; failed operations
    // therefore count in the time. The sum grows until a seconds query or a reset clears it.
    o->seconds += std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    o->timed = true;
    return status;
}

// Refuses an operation that needs the sample before `compute` has read it.
Status needSample(StatisticsObject* o, const char* what)
{
    if (o->computed) return 0;
    report(o, SEV_ERROR, "The %s cannot be computed before the posterior sample has been read.", what);
    return HOST_NOT_AVAILABLE;
}

// Invalidates every summary, matrix and list pointer handed out earlier. The table, severity, time
// and quantile definition are left alone, so a definition chosen in statsConfigure survives a new
// statsCompute.
void dropResults(StatisticsObject* o)
{
    o->computed = false;
    o->rows = 0;
    o->parameters.clear();
    o->values.clear();
    o->extras.clear();
    o->lags.clear();
    o->covariance.clear();
    o->correlation.clear();
}

// ---------------------------------------------------------------------------
// Reading the sample.

struct SampleColumn {
    // Not owned: the object belongs to StatisticsObject::parameters, whose growth moves the
    // unique_ptr but not what it points to.
    ParameterStats* parameter;
    uint64_t offset;
};

// Appends each column's cell of the row; a row that does not reach a column (a
// stored row narrower than the table) gives the column a missing value there.
void appendRow(const std::vector<SampleColumn>& columns, const uint8_t* row, uint64_t rowBytes)
{
    // Each column gets exactly one value per row, present or not. This keeps the chains aligned by
    // iteration, which packedMatrix relies on when it multiplies two of them index by index.
    for (const SampleColumn& c : columns) {
        double value = MISSING_DOT;
        // The whole cell must fit: at offset 16 a row of 20 bytes is too short, because 24 > 20,
        // and the cell counts as absent. memcpy makes no demand on the alignment of the row.
        if (c.offset + sizeof(double) <= rowBytes) std::memcpy(&value, row + c.offset, sizeof value);
        else ++c.parameter->absent;
        c.parameter->chain.push_back(value);
    }
}

// The committed rows span the cells of every column.
uint64_t committedRowBytes(Table* table)
{
    // Takes the furthest end of any cell rather than a sum, so the order of the cells in the row
    // does not matter. A double at offset 0 and an int at offset 8 give max(8, 12) = 12 bytes.
    uint64_t bytes = 0;
    for (TableColumn* c = table->firstColumn; c; c = c->next) {
        const uint64_t cell = c->type == COL_INT ? 4 : c->type == COL_DOUBLE ? 8 : c->width;
        bytes = std::max(bytes, c->cellOffset + cell);
    }
    return bytes;
}

bool isParameterColumn(TableColumn* c, const std::u16string& name)
{
    // The prefix comparison is case-sensitive and needs nothing after it: "Parm" and "Parm12"
    // pass, "parm1" does not. A column flagged COLUMN_NOT_PARAMETER is left out whatever its name.
    return c->type == COL_DOUBLE && (c->flags & COLUMN_NOT_PARAMETER) == 0 && name.size() >= PARAMETER_PREFIX.size() &&
           std::u16string_view(name).substr(0, PARAMETER_PREFIX.size()) == PARAMETER_PREFIX;
}

// Appends to o->parameters, so the caller must have emptied it. On failure the columns created so
// far stay behind and statsCompute drops them.
Status readSample(StatisticsObject* o)
{
    Table* table = o->table;
    std::vector<SampleColumn> columns;
    for (TableColumn* c = table->firstColumn; c; c = c->next) {
        std::u16string name = columnName(c);
        if (!isParameterColumn(c, name)) continue;
        auto p = std::make_unique<ParameterStats>();
        p->name = std::move(name);
        // The raw pointer has to be taken before the next line moves p away and leaves it null.
        columns.push_back({p.get(), c->cellOffset});
        o->parameters.push_back(std::move(p));
    }
    if (columns.empty()) {
        report(o, SEV_ERROR, "The posterior sample has no parameter columns.");
        return HOST_NOT_AVAILABLE;
    }
    if (table->ops && table->ops->rowAt) {
        // Committed rows are numbered from 1. A row that rowAt gives as null is skipped for all
        // columns together, which shortens the chains without shifting them against each other.
        const uint64_t rowBytes = committedRowBytes(table);
        for (int64_t r = 1; r <= table->rowCount; ++r)
            if (const void* row = table->ops->rowAt(table, r, 0))
                appendRow(columns, static_cast<const uint8_t*>(row), rowBytes);
    }
    // Comes after the committed rows so that iterations keep their order. These rows bring their
    // own size and may be narrower than the table, which appendRow turns into missing values.
    forEachAttachedRow(table, [&](const uint8_t* row, uint64_t rowBytes) { appendRow(columns, row, rowBytes); });
    // Any column would do here, since all chains have the same length.
    o->rows = static_cast<int64_t>(o->parameters.front()->chain.size());
    if (o->rows == 0) {
        report(o, SEV_ERROR, "The posterior sample has no iterations.");
        return HOST_NOT_AVAILABLE;
    }
    return 0;
}

// Count, mean and standard deviation of one column, and the reasons it falls short.
void summarize(StatisticsObject* o, ParameterStats& p)
{
    // A condition other than 0 marks what the column lacks: not finite leaves mean, deviation and
    // sorted copy unset, too short leaves only the deviation missing, and constant has all three
    // but no diagnostics.
    PosteriorSummary& s = p.summary;
    s = PosteriorSummary{};
    s.mean = MISSING_DOT;
    s.standardDeviation = MISSING_DOT;
    for (double v : p.chain)
        if (!engIsMissing(v) && std::isfinite(v)) ++s.count;
    // One bad value rules out the whole column; the bad values are not skipped, as that would
    // close gaps in the iteration order that the autocorrelations depend on.
    if (s.count < static_cast<int64_t>(p.chain.size())) {
        s.condition = SUMMARY_NOT_FINITE;
        // A column that no row reaches (more generic columns than this sample's
        // parameters) is simply empty; one with gaps in its values is reported.
        if (p.absent == static_cast<int64_t>(p.chain.size())) return;
        report(o, SEV_WARNING,
               "The posterior sample of %s holds missing or infinite values; its statistics are not computed.",
               nameOf(p).c_str());
        return;
    }
    const auto n = static_cast<double>(s.count);
    double sum = 0;
    // No test for missing values is needed from here on, because count equals the chain's length.
    for (double v : p.chain) sum += v;
    s.mean = sum / n;
    // Filled before the test for length, so that a single iteration still has quantiles.
    p.sorted = p.chain;
    std::sort(p.sorted.begin(), p.sorted.end());
    if (s.count < 2) {
        s.condition = SUMMARY_TOO_SHORT;
        report(o, SEV_NOTE, "The posterior sample of %s has a single iteration; it has no standard deviation.",
               nameOf(p).c_str());
        return;
    }
    // Divisor n - 1: the chain 1, 2, 3, 4 has mean 2.5, squares 5 and deviation sqrt(5 / 3), about
    // 1.29.
    double squares = 0;
    for (double v : p.chain) squares += (v - s.mean) * (v - s.mean);
    s.standardDeviation = std::sqrt(squares / (n - 1));
    // Compares the extremes exactly instead of testing the deviation for 0, because rounding can
    // move the mean off the common value: three times 0.1 sums to slightly more than 0.3. The mean
    // and deviation are then replaced by their exact values.
    if (p.sorted.front() == p.sorted.back()) {
        s.condition = SUMMARY_CONSTANT;
        s.standardDeviation = 0;
        s.mean = p.sorted.front();
        report(o, SEV_NOTE, "The posterior sample of %s is constant; its diagnostics are not computed.",
               nameOf(p).c_str());
    }
}

// Runs work(p) for every parameter, the parameters spread over up to `workerCount`
// threads. The parameters are independent and each call writes only its own
// parameter's results; the first failure of any thread is thrown again here.
void forEachParameter(StatisticsObject* o, const std::function<void(ParameterStats&)>& work)
{
    // The calling thread takes part as worker 0, so one worker means no extra thread at all. The
    // call returns or throws only after all helpers have finished.
    const size_t count = o->parameters.size();
    const size_t threads = std::min(static_cast<size_t>(o->workerCount), count);
    // One slot per worker, so failures are stored without a lock.
    std::vector<std::exception_ptr> failures(std::max<size_t>(threads, 1));
    // Deals the parameters out in strides: with 3 workers and 7 parameters, worker 0 takes 0, 3
    // and 6, worker 1 takes 1 and 4, and worker 2 takes 2 and 5. A failure ends that worker's
    // share but not the others'.
    auto share = [&](size_t first, size_t stride, size_t slot) {
        try {
            for (size_t i = first; i < count; i += stride) work(*o->parameters[i]);
        } catch (...) {
            // An exception that left a thread's function would terminate the program, so it is
            // carried back to the caller here.
            failures[slot] = std::current_exception();
        }
    };
    std::vector<std::thread> helpers;
    try {
        for (size_t w = 1; w < threads; ++w) helpers.emplace_back(share, w, threads, w);
    } catch (...) {
        // Slot 0 is still free, as the helpers write to slots from 1 up. Helpers already started
        // keep running and are joined below.
        failures[0] = std::current_exception();  // no thread: the share of this one is not run
    }
    if (!failures[0]) share(0, std::max<size_t>(threads, 1), 0);
    // Must precede any throw: destroying a joinable thread terminates the program, and the helpers
    // still use locals of this function by reference.
    for (std::thread& t : helpers) t.join();
    // When several workers failed, the failure in the lowest slot is the one thrown.
    for (const std::exception_ptr& f : failures)
        if (f) std::rethrow_exception(f);
}

bool anyParameter(const StatisticsObject* o, bool (*has)(const ParameterStats&))
{
    return std::any_of(o->parameters.begin(), o->parameters.end(), [has](const auto& p) { return has(*p); });
}

// ---------------------------------------------------------------------------
// Operations.

Status statsQuery(PosteriorStatistics* object, int32_t code, void* out, uint64_t)
{
    // The room that `out` needs depends on the code: a pointer for the lists, an int32_t for the
    // counts and the severity, a double for the seconds. memcpy lets it have any alignment.
    if (!object) return HOST_NULL_OBJECT;
    if (!out) return HOST_BAD_ARGUMENT;
    StatisticsObject* o = self(object);
    auto pointer = [out](const void* p) { std::memcpy(out, &p, sizeof p); };
    auto count = [out](size_t n) {
        const auto v = static_cast<int32_t>(n);
        std::memcpy(out, &v, sizeof v);
    };
    switch (code) {
        // An empty list is given as null explicitly, since data() of an empty vector need not be
        // null. The pointers lead into the object's own vectors and hold until an operation
        // refills or drops them.
        case STATS_QUERY_VALUES: pointer(o->values.empty() ? nullptr : o->values.data()); return 0;
        case STATS_QUERY_VALUE_COUNT: count(o->values.size()); return 0;
        case STATS_QUERY_LAGS: pointer(o->lags.empty() ? nullptr : o->lags.data()); return 0;
        case STATS_QUERY_LAG_COUNT: count(o->lags.size()); return 0;
        case STATS_QUERY_EXTRAS: pointer(o->extras.empty() ? nullptr : o->extras.data()); return 0;
        case STATS_QUERY_EXTRA_COUNT: count(o->extras.size()); return 0;
        case STATS_QUERY_SEVERITY: std::memcpy(out, &o->severity, sizeof o->severity); return 0;
        case STATS_QUERY_SECONDS: {
            // The seconds are handed over once, so that a caller adding them up after
            // each call counts every computation once.
            const double seconds = o->timed ? o->seconds : MISSING_DOT;
            std::memcpy(out, &seconds, sizeof seconds);
            o->seconds = 0;
            // A second query with no computation in between therefore yields MISSING_DOT rather
            // than 0.
            o->timed = false;
            return 0;
        }
        default: return HOST_BAD_ARGUMENT;
    }
}

const PosteriorSummary* statsParameterSummary(PosteriorStatistics* object, uint32_t index)
{
    if (!object) return nullptr;
    StatisticsObject* o = self(object);
    // The index counts from 0 in the order of the table's parameter columns. The summary returned
    // is live: later operations fill in or clear its result pointers.
    if (!o->computed || index >= o->parameters.size()) return nullptr;
    return &o->parameters[index]->summary;
}

Status statsDestroy(PosteriorStatistics** object)
{
    if (!object || !*object) return HOST_NULL_OBJECT;
    StatisticsObject* o = self(*object);
    // The journal pointer lives inside the object, so it has to be released before the delete.
    if (o->head.journal) o->head.journal->release(o->head.journal);
    delete o;
    noteReleased(ObjectKind::Statistics);
    *object = nullptr;
    return 0;
}

Status statsReset(PosteriorStatistics* object, uint64_t)
{
    if (!object) return HOST_NULL_OBJECT;
    StatisticsObject* o = self(object);
    // The sample table belongs to the fit that is being replaced: forget it with its results.
    dropResults(o);
    // The table is set only at creation, so a statsCompute after this reports that there is no
    // sample. The journal, worker count and quantile definition are kept.
    o->table = nullptr;
    o->severity = SEV_INFO;
    o->seconds = 0;
    o->timed = false;
    return 0;
}

Status statsCompute(PosteriorStatistics* object)
{
    if (!object) return HOST_NULL_OBJECT;
    StatisticsObject* o = self(object);
    return guarded(o, "posterior summaries", [&]() -> Status {
        // Without this, a second call would append the columns again behind the old ones. It also
        // clears `computed`, so a failed read leaves the other operations refused.
        dropResults(o);
        if (!o->table) {
            report(o, SEV_ERROR, "There is no posterior sample to summarize.");
            return HOST_NOT_AVAILABLE;
        }
        const Status status = readSample(o);
        if (status != 0) {
            dropResults(o);
            return status;
        }
        for (auto& p : o->parameters) summarize(o, *p);
        // Set last, so that an exception in summarize leaves the sample marked as not read.
        o->computed = true;
        return 0;
    });
}

// Strictly between 0 and 1 (false for a missing value).
bool inOpenUnit(double value) { return value > 0 && value < 1; }

// A null list passes when it is not wanted or has no entries; a negative count is refused even for
// a list that is not wanted.
bool validList(const double* values, int32_t count, bool wanted)
{
    return count >= 0 && (!wanted || count == 0 || values);
}

Status statsConfigure(PosteriorStatistics* object, const SummarySettings* settings)
{
    if (!object) return HOST_NULL_OBJECT;
    StatisticsObject* o = self(object);
    return guarded(o, "posterior summaries", [&]() -> Status {
        if (const Status s = needSample(o, "posterior summaries")) return s;
        if (!settings) return HOST_BAD_ARGUMENT;
        const SummarySettings& c = *settings;
        const bool intervals = c.equalTail || c.hpd;
        if (!validList(c.summaryValues, c.summaryValueCount, c.percentilesWanted) ||
            !validList(c.intervalValues, c.intervalValueCount, intervals)) {
            report(o, SEV_ERROR, "The lists of percentiles or interval levels are not valid.");
            return HOST_BAD_ARGUMENT;
        }
        // An unwanted list counts as empty, so the loops and array sizes below need no further
        // tests of the flags.
        const size_t percentileCount = c.percentilesWanted ? static_cast<size_t>(c.summaryValueCount) : 0;
        const size_t alphaCount = intervals ? static_cast<size_t>(c.intervalValueCount) : 0;
        // Written as a negated range test so that a NaN, for which both comparisons are false, is
        // refused too. All lists are checked before the first result is changed.
        for (size_t k = 0; k < percentileCount; ++k)
            if (!(c.summaryValues[k] >= 0 && c.summaryValues[k] <= 1)) {
                report(o, SEV_ERROR, "The percentile %g is not a probability between 0 and 1.", c.summaryValues[k]);
                return HOST_BAD_ARGUMENT;
            }
        for (size_t k = 0; k < alphaCount; ++k)
            if (!inOpenUnit(c.intervalValues[k])) {
                report(o, SEV_ERROR, "The interval level %g is not strictly between 0 and 1.", c.intervalValues[k]);
                return HOST_BAD_ARGUMENT;
            }
        // An option outside 1 to 5 falls back to the default without a message. The choice is
        // remembered, as statsRafteryLewis uses it for its cut point.
        o->quantileDefinition =
            c.summaryOption >= 1 && c.summaryOption <= 5 ? c.summaryOption : QUANTILE_DEFINITION_DEFAULT;

        forEachParameter(o, [&](ParameterStats& p) {
            p.summary.quantiles = nullptr;  // until its arrays are whole again
            const std::span<const double> sorted(p.sorted);
            // Starting from MISSING_DOT gives a column without finite values an array of full
            // width, so the blocks in values and extras keep the same size for all parameters.
            p.percentiles.assign(percentileCount, MISSING_DOT);
            p.equalTail.assign(c.equalTail ? 2 * alphaCount : 0, MISSING_DOT);
            p.hpd.assign(c.hpd ? 2 * alphaCount : 0, MISSING_DOT);
            if (p.finite()) {
                for (size_t k = 0; k < percentileCount; ++k)
                    p.percentiles[k] = sampleQuantile(sorted, c.summaryValues[k], o->quantileDefinition);
                for (size_t k = 0; k < alphaCount; ++k) {
                    if (c.equalTail) {
                        // The level is the probability left outside the interval: 0.05 puts 0.025
                        // in each tail and asks for the quantiles at 0.025 and 0.975.
                        const double tail = c.intervalValues[k] / 2;
                        p.equalTail[2 * k] = sampleQuantile(sorted, tail, o->quantileDefinition);
                        p.equalTail[2 * k + 1] = sampleQuantile(sorted, 1 - tail, o->quantileDefinition);
                    }
                    if (c.hpd) {
                        const Interval hpd = hpdInterval(sorted, c.intervalValues[k]);
                        p.hpd[2 * k] = hpd.lower;
                        p.hpd[2 * k + 1] = hpd.upper;
                    }
                }
            }
            // The pointers are set after the arrays have their final size, since assign may move
            // the storage. A null pointer means not asked for or not finite.
            p.quantiles = PosteriorQuantiles{};
            p.quantiles.percentileCount = static_cast<int32_t>(percentileCount);
            p.quantiles.alphaCount = static_cast<int32_t>(alphaCount);
            p.quantiles.percentiles = p.finite() && percentileCount ? p.percentiles.data() : nullptr;
            p.quantiles.equalTail = p.finite() && !p.equalTail.empty() ? p.equalTail.data() : nullptr;
            p.quantiles.hpd = p.finite() && !p.hpd.empty() ? p.hpd.data() : nullptr;
            p.summary.quantiles = &p.quantiles;
        });

        // Built aside and swapped in at the end, so running out of memory here leaves the previous
        // flat tables whole.
        std::vector<double> values, extras;
        values.reserve(o->parameters.size() * (3 + percentileCount));
        extras.reserve(o->parameters.size() * 4 * alphaCount);
        for (const auto& pointer : o->parameters) {
            const ParameterStats& p = *pointer;
            values.insert(values.end(), {static_cast<double>(p.summary.count), p.summary.mean,
                                         p.summary.standardDeviation});
            values.insert(values.end(), p.percentiles.begin(), p.percentiles.end());
            // Four places per level whatever was asked for, so level k of parameter i starts at 4
            // (i alphaCount + k). With 2 levels, level 1 of parameter 1 starts at 12.
            for (size_t k = 0; k < alphaCount; ++k) {
                extras.push_back(c.equalTail ? p.equalTail[2 * k] : MISSING_DOT);
                extras.push_back(c.equalTail ? p.equalTail[2 * k + 1] : MISSING_DOT);
                extras.push_back(c.hpd ? p.hpd[2 * k] : MISSING_DOT);
                extras.push_back(c.hpd ? p.hpd[2 * k + 1] : MISSING_DOT);
            }
        }
        o->values.swap(values);
        o->extras.swap(extras);
        return 0;
    });
}

// The lags asked for (or the default ones) that the chain has, each once, in order.
std::vector<int32_t> chooseLags(const AutocorrelationSettings& c, int64_t rows)
{
    std::vector<int32_t> chosen;
    // A count of 0 selects the defaults. A positive count needs a list that is not null, which
    // statsAutocorrelations has checked.
    const int32_t* list = c.lagCount > 0 ? c.lags : DEFAULT_LAGS;
    const size_t count = c.lagCount > 0 ? static_cast<size_t>(c.lagCount) : std::size(DEFAULT_LAGS);
    for (size_t k = 0; k < count; ++k) {
        const int32_t lag = list[k];
        // autocovariance needs a lag below the number of rows. A lagBound of 0 or less sets no
        // bound. With 40 rows and a bound of 8, the default lags shrink to 1 and 5.
        if (lag < 1 || lag >= rows || (c.lagBound > 0 && lag > c.lagBound)) continue;
        if (std::find(chosen.begin(), chosen.end(), lag) == chosen.end()) chosen.push_back(lag);
    }
    return chosen;
}

Status statsAutocorrelations(PosteriorStatistics* object, const AutocorrelationSettings* settings)
{
    if (!object) return HOST_NULL_OBJECT;
    StatisticsObject* o = self(object);
    return guarded(o, "autocorrelations", [&]() -> Status {
        if (const Status s = needSample(o, "autocorrelations")) return s;
        if (!settings || settings->lagCount < 0 || (settings->lagCount > 0 && !settings->lags)) {
            report(o, SEV_ERROR, "The list of autocorrelation lags is not valid.");
            return HOST_BAD_ARGUMENT;
        }
        if (o->rows < 2) {
            report(o, SEV_WARNING, "The posterior sample is too short for autocorrelations.");
            return HOST_NOT_AVAILABLE;
        }
        const AutocorrelationSettings& c = *settings;
        // Shared by all parameters and read by the workers, so it is settled before they start. It
        // may end up empty, and then the autocorrelation pointers stay null while the effective
        // sample size can still be computed.
        o->lags = chooseLags(c, o->rows);
        forEachParameter(o, [&](ParameterStats& p) {
            // Cleared first, so that a parameter passed over below, or a result not asked for this
            // time, does not show values of an earlier call.
            p.summary.autocorrelations = nullptr;
            p.summary.ess = nullptr;
            p.summary.mcse = nullptr;
            // Keeps constant chains away from the division by gamma0, which would be 0 for them.
            if (!p.usable()) return;
            const std::span<const double> chain(p.chain);
            const double gamma0 = autocovariance(chain, p.summary.mean, 0);
            p.autocorrelations.clear();
            // The divisor n cancels in the ratio. For the chain 1, 2, 3, 4 gamma0 is 5 / 4 = 1.25
            // and the autocovariance at lag 1 is 1.25 / 4 = 0.3125, so the autocorrelation is
            // 0.25.
            for (int32_t lag : o->lags)
                p.autocorrelations.push_back(autocovariance(chain, p.summary.mean, lag) / gamma0);
            p.summary.autocorrelations = p.autocorrelations.empty() ? nullptr : p.autocorrelations.data();
            if (!c.effectiveSampleSize && !c.monteCarloError) return;
            // Uses its own run of lags up to largestLag and does not depend on the lags listed for
            // output.
            const AutocorrelationTime t = autocorrelationTime(chain, p.summary.mean, gamma0, c.largestLag);
            const auto n = static_cast<double>(o->rows);
            if (c.effectiveSampleSize) {
                // With n = 1000 and tau = 4 this gives an effective size of 250, the time 4 and an
                // efficiency of 0.25.
                p.ess = EffectiveSampleSize{n / t.tau, t.tau, 1 / t.tau, static_cast<uint8_t>(t.truncated), {}};
                p.summary.ess = &p.ess;
            }
            if (c.monteCarloError) {
                // The naive error s / sqrt(n) widened by sqrt(tau). With s = 2, tau = 4 and n =
                // 1000 it is about 0.126, and its ratio to s, sqrt(tau / n), is about 0.063.
                const double error = p.summary.standardDeviation * std::sqrt(t.tau / n);
                p.mcse = MonteCarloError{error, p.summary.standardDeviation, error / p.summary.standardDeviation};
                p.summary.mcse = &p.mcse;
            }
        });
        return 0;
    });
}

Status statsGeweke(PosteriorStatistics* object, const GewekeSettings* settings)
{
    if (!object) return HOST_NULL_OBJECT;
    StatisticsObject* o = self(object);
    return guarded(o, "Geweke diagnostics", [&]() -> Status {
        if (const Status s = needSample(o, "Geweke diagnostics")) return s;
        // A sum of at most 1 keeps the two fractions from overlapping: 0.1 and 0.5 leave the
        // middle 0.4 of the chain unused.
        if (!settings || !inOpenUnit(settings->gewekeFirst) || !inOpenUnit(settings->gewekeLast) ||
            settings->gewekeFirst + settings->gewekeLast > 1) {
            report(o, SEV_ERROR, "The Geweke fractions must lie between 0 and 1 and add up to at most 1.");
            return HOST_BAD_ARGUMENT;
        }
        forEachParameter(o, [&](ParameterStats& p) {
            p.summary.geweke = nullptr;
            if (!p.usable()) return;
            const GewekeTest g = gewekeTest(p.chain, settings->gewekeFirst, settings->gewekeLast);
            // A z that could not be formed leaves the pointer null, which is how the test for any
            // result below tells failure from success.
            if (engIsMissing(g.z)) return;
            p.geweke = GewekeResult{g.z, g.pValue};
            p.summary.geweke = &p.geweke;
        });
        // One parameter with a result is enough for success; callers have to check the pointer of
        // each summary.
        if (!anyParameter(o, [](const ParameterStats& p) { return p.summary.geweke != nullptr; })) {
            report(o, SEV_WARNING, "The posterior sample is too short or too uniform for the Geweke diagnostics.");
            return HOST_NOT_AVAILABLE;
        }
        return 0;
    });
}

Status statsRafteryLewis(PosteriorStatistics* object, const RafteryLewisSettings* settings)
{
    if (!object) return HOST_NULL_OBJECT;
    StatisticsObject* o = self(object);
    return guarded(o, "Raftery-Lewis diagnostics", [&]() -> Status {
        if (const Status s = needSample(o, "Raftery-Lewis diagnostics")) return s;
        if (!settings) return HOST_BAD_ARGUMENT;
        const RafteryLewisSettings& c = *settings;
        // The accuracy and tolerance tests are negated so that a NaN is refused.
        if (!inOpenUnit(c.quantile) || !(c.accuracy > 0) || !inOpenUnit(c.probability) || !(c.tolerance > 0)) {
            report(o, SEV_ERROR, "The Raftery-Lewis settings are not valid.");
            return HOST_BAD_ARGUMENT;
        }
        // Depends on the settings alone, so one value serves all parameters.
        const double minimum = rafteryLewisMinimum(c.quantile, c.accuracy, c.probability);
        const bool enough = static_cast<double>(o->rows) >= minimum;
        // A short sample is not an early exit: the loop still runs, so that the summaries can tell
        // the caller the minimum needed.
        if (!enough)
            report(o, SEV_WARNING,
                   "The Raftery-Lewis diagnostics need at least %.0f iterations for the quantile %g, the accuracy %g "
                   "and the probability %g; the posterior sample has %lld.",
                   minimum, c.quantile, c.accuracy, c.probability, static_cast<long long>(o->rows));
        forEachParameter(o, [&](ParameterStats& p) {
            p.summary.raftery = nullptr;
            if (!p.finite()) return;
            // What a short sample or a constant parameter keeps: the minimum, with the other
            // figures missing. Only a column without finite values gets no result at all.
            RafteryLewisEstimate e{false, MISSING_DOT, MISSING_DOT, MISSING_DOT, minimum, MISSING_DOT};
            if (enough && p.usable())
                e = rafteryLewis(p.chain, sampleQuantile(p.sorted, c.quantile, o->quantileDefinition), c.quantile,
                                 c.accuracy, c.probability, c.tolerance);
            p.raftery = RafteryLewisResult{e.thinning, e.burnIn, e.total, e.minimum, e.dependenceFactor};
            p.summary.raftery = &p.raftery;
        });
        // The results are in place under either status; STATS_STATUS_MORE_SAMPLES says that they
        // hold no more than the minimum.
        return enough ? 0 : STATS_STATUS_MORE_SAMPLES;
    });
}

Status statsHeidelbergerWelch(PosteriorStatistics* object, const HeidelbergerWelchSettings* settings)
{
    if (!object) return HOST_NULL_OBJECT;
    StatisticsObject* o = self(object);
    return guarded(o, "Heidelberger-Welch diagnostics", [&]() -> Status {
        if (const Status s = needSample(o, "Heidelberger-Welch diagnostics")) return s;
        if (!settings || !inOpenUnit(settings->stationarityLevel) || !inOpenUnit(settings->halfWidthLevel) ||
            !(settings->relativeHalfWidth > 0)) {
            report(o, SEV_ERROR, "The Heidelberger-Welch settings are not valid.");
            return HOST_BAD_ARGUMENT;
        }
        forEachParameter(o, [&](ParameterStats& p) {
            p.summary.heidelberger = nullptr;
            if (!p.usable()) return;
            const HeidelbergerWelchTest h = heidelbergerWelch(p.chain, settings->stationarityLevel,
                                                              settings->relativeHalfWidth, settings->halfWidthLevel);
            // A negative value means that the test could not be carried out, as opposed to a test
            // that was carried out and failed; the result pointer stays null.
            if (h.stationarity < 0) return;
            p.heidelberger = HeidelbergerWelchResult{};
            p.heidelberger.stationarity = h.stationarity;
            p.heidelberger.discarded = h.discarded;
            p.heidelberger.cramerVonMises = h.statistic;
            // Given as missing so that a reader of this field does not take the zero from the
            // initialization for a value.
            p.heidelberger.reserved18 = MISSING_DOT;
            p.heidelberger.cramerVonMisesP = h.pValue;
            p.heidelberger.halfWidthTest = h.halfWidthTest;
            p.heidelberger.relativeHalfWidth = h.relativeHalfWidth;
            p.heidelberger.halfWidth = h.halfWidth;
            p.heidelberger.mean = h.mean;
            p.summary.heidelberger = &p.heidelberger;
        });
        if (!anyParameter(o, [](const ParameterStats& p) { return p.summary.heidelberger != nullptr; })) {
            report(o, SEV_WARNING, "The posterior sample is too short or too uniform for the Heidelberger-Welch "
                                   "diagnostics.");
            return HOST_NOT_AVAILABLE;
        }
        return 0;
    });
}

// The packed lower triangle of the covariance (divisor n - 1) or correlation matrix;
// entries of a parameter without finite values, and correlations of a constant one,
// are missing.
std::vector<double> packedMatrix(const StatisticsObject* o, bool correlation)
{
    const size_t p = o->parameters.size();
    // Row i starts at i (i + 1) / 2. Three parameters need 6 places, and the entry for row 2,
    // column 1 is at 3 + 1 = 4.
    std::vector<double> m(p * (p + 1) / 2, MISSING_DOT);
    const auto n = static_cast<double>(o->rows);
    for (size_t i = 0; i < p; ++i)
        for (size_t j = 0; j <= i; ++j) {
            const ParameterStats& a = *o->parameters[i];
            const ParameterStats& b = *o->parameters[j];
            if (!a.finite() || !b.finite()) continue;
            double sum = 0;
            for (size_t t = 0; t < a.chain.size(); ++t)
                sum += (a.chain[t] - a.summary.mean) * (b.chain[t] - b.summary.mean);
            // The caller has made sure of at least two rows, so the divisor is not 0.
            double value = sum / (n - 1);
            if (correlation) {
                const double scale = a.summary.standardDeviation * b.summary.standardDeviation;
                // A constant parameter has deviation 0, so its correlations are missing, its own
                // diagonal entry included; its covariances are 0.
                value = scale > 0 ? value / scale : MISSING_DOT;
            }
            m[i * (i + 1) / 2 + j] = value;
        }
    return m;
}

const double* statsPosteriorMatrix(PosteriorStatistics* object, int32_t request)
{
    if (!object) return nullptr;
    StatisticsObject* o = self(object);
    const double* result = nullptr;
    // The status is dropped because the function returns a pointer: null stands for a failure as
    // well as for a release. Where a message was reported, the journal and the severity tell more.
    guarded(o, "posterior matrix", [&]() -> Status {
        if (request == POSTERIOR_MATRIX_RELEASE) {
            // Swapping with an empty vector gives the memory back, which clear() need not do. A
            // release is handled before needSample, so it works without a sample too.
            std::vector<double>().swap(o->covariance);
            std::vector<double>().swap(o->correlation);
            return 0;
        }
        if (request != POSTERIOR_MATRIX_COVARIANCE && request != POSTERIOR_MATRIX_CORRELATION)
            return HOST_BAD_ARGUMENT;
        if (const Status s = needSample(o, "posterior matrix")) return s;
        if (o->rows < 2) {
            report(o, SEV_WARNING, "The posterior sample is too short for a covariance matrix.");
            return HOST_NOT_AVAILABLE;
        }
        const bool correlation = request == POSTERIOR_MATRIX_CORRELATION;
        // The two matrices have separate storage, so asking for one leaves a pointer to the other
        // valid. Asking for the same one again replaces its contents and ends the earlier pointer.
        std::vector<double>& m = correlation ? o->correlation : o->covariance;
        m = packedMatrix(o, correlation);
        result = m.data();
        return 0;
    });
    return result;
}

// One table shared by all statistics objects. Entries not assigned here are zero from the value
// initialization.
PosteriorStatisticsOps g_statisticsOps = [] {
    PosteriorStatisticsOps ops{};
    ops.query = statsQuery;
    ops.parameterSummary = statsParameterSummary;
    ops.destroy = statsDestroy;
    ops.resetStatistics = statsReset;
    ops.compute = statsCompute;
    ops.computeAutocorrelations = statsAutocorrelations;
    ops.configure = statsConfigure;
    ops.computeGeweke = statsGeweke;
    ops.computeRafteryLewis = statsRafteryLewis;
    ops.computeHeidelbergerWelch = statsHeidelbergerWelch;
    ops.posteriorMatrix = statsPosteriorMatrix;
    return ops;
}();

}  // namespace

PosteriorStatistics* posteriorStatisticsCreate(ExtensionHeader*, const PosteriorStatisticsCreate* spec,
                                               Journal* journal)
{
    if (!spec || spec->one != 1 || !spec->sample) return nullptr;
    if (injectedCreationFailure(ObjectKind::Statistics)) return nullptr;
    // The nothrow form reports a lack of memory as null, in line with the other failures of this
    // function.
    auto* o = new (std::nothrow) StatisticsObject;
    if (!o) return nullptr;
    JournalSpec journalSpec{};
    journalSpec.bufferBytes = JOURNAL_BUFFER_BYTES;
    journalSpec.kind = 0;  // its lines wait until the caller merges them
    // head has no initializer in StatisticsObject, so it is zeroed here before its fields are set.
    o->head = PosteriorStatistics{};
    o->head.ops = &g_statisticsOps;
    o->head.journal = kernel()->openJournal(kernel(), &journalSpec, journal, "drisselJnl");
    if (!o->head.journal) {
        // Nothing but the object itself has to be undone here, as noteCreated has not run yet.
        delete o;
        return nullptr;
    }
    o->table = spec->sample;
    // At least 1, because forEachParameter converts it to an unsigned size, where a negative count
    // would become huge.
    o->workerCount = std::max(1, spec->workerCount);
    // Paired with noteReleased in statsDestroy, and reached only when creation has succeeded.
    noteCreated(ObjectKind::Statistics);
    return &o->head;
}

}  // namespace mh
