// The score file of `varnix fit --score`: the engine's request built from the chosen
// statistics, the scored rows fetched block by block, and each written beside its row
// of the data file, which is read a second time with the data source's own CSV rules
// (so its records are the observations the engine scored, in the same order).
#include "minihost/cli/score_output.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstring>

#include "catalog/messages.h"
#include "host/instance.h"
#include "host/missing.h"
#include "host/model_spec.h"
#include "minihost/cli/output.h"
#include "minihost/cli/request.h"
#include "minihost/data_source/csv.h"

namespace cli {
namespace {

struct ScoreStatisticEntry {
    const char* name;    // as --score-stats takes it
    const char* column;  // the column's name, before a component's or response's suffix
    ScoreStatistic statistic;
    StatisticKind kind;
};

constexpr ScoreStatisticEntry kScoreStatistics[] = {
    {"predicted", "predicted", ScoreStatistic::Predicted, STAT_PREDICTED},
    {"residual", "residual", ScoreStatistic::Residual, STAT_RESIDUAL},
    {"variance", "variance", ScoreStatistic::Variance, STAT_VARIANCE},
    {"loglik", "loglik", ScoreStatistic::LogLikelihood, STAT_LOGLIKELIHOOD},
    {"prior", "prior", ScoreStatistic::Prior, STAT_PRIOR_PROB},
    {"posterior", "posterior", ScoreStatistic::Posterior, STAT_POSTERIOR_PROB},
    {"component", "component", ScoreStatistic::Component, STAT_MAX_COMPONENT},
    {"linear-predictor", "linear_predictor", ScoreStatistic::LinearPredictor, STAT_LINEAR_PREDICTOR},
};

const ScoreStatisticEntry& scoreEntryOf(ScoreStatistic statistic)
{
    return *std::find_if(std::begin(kScoreStatistics), std::end(kScoreStatistics),
                         [&](const ScoreStatisticEntry& e) { return e.statistic == statistic; });
}

// A name as the table spells it: lower case, '-' for '_', surrounding blanks dropped.
std::string scoreNameKey(const std::string& name)
{
    const size_t first = name.find_first_not_of(" \t");
    const size_t last = name.find_last_not_of(" \t");
    std::string key = first == std::string::npos ? "" : name.substr(first, last - first + 1);
    for (char& c : key) c = c == '_' ? '-' : static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return key;
}

// The statistics the engine writes once per component: the component limit's share.
bool perComponent(ScoreStatistic s)
{
    return s == ScoreStatistic::Prior || s == ScoreStatistic::Posterior || s == ScoreStatistic::LinearPredictor;
}

// The statistics the engine writes once per response.
bool perResponse(ScoreStatistic s)
{
    return s == ScoreStatistic::Predicted || s == ScoreStatistic::Residual || s == ScoreStatistic::Variance;
}

// The first model's linear predictors come one per response category (a component
// block each): the command cannot tell how many from the request alone.
bool categoryBlocksOf(uint32_t dist) { return dist == DIST_MULTINOMIAL || dist == DIST_DIRICHLET_MULTINOMIAL; }

// ---- the data file's fields ----------------------------------------------------------

// The bytes of a regular file, mapped for reading; empty when the file is.
class MappedFile {
public:
    ~MappedFile()
    {
        if (data_) ::munmap(data_, size_);
    }

    bool open(const std::string& path, std::string& error)
    {
        const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
        struct stat status {};
        if (fd < 0 || ::fstat(fd, &status) != 0) {
            error = "cannot read the data file '" + path + "' again: " + std::strerror(errno);
            if (fd >= 0) ::close(fd);
            return false;
        }
        size_ = static_cast<size_t>(status.st_size);
        if (size_ > 0) {
            void* p = ::mmap(nullptr, size_, PROT_READ, MAP_PRIVATE, fd, 0);
            if (p == MAP_FAILED) {
                error = "cannot read the data file '" + path + "' again: " + std::strerror(errno);
                ::close(fd);
                size_ = 0;
                return false;
            }
            data_ = static_cast<char*>(p);
        }
        ::close(fd);
        return true;
    }

    // The scan reads the text and never writes it (it unquotes into a scratch string).
    char* text() const { return data_; }
    size_t size() const { return size_; }

private:
    char* data_ = nullptr;
    size_t size_ = 0;
};

// A field as the data file gives it: quoted again when it was quoted, or holds a
// separator, a quote or a line break.
void appendScoreField(std::string& out, std::string_view text, bool quoted)
{
    if (!quoted && text.find_first_of(",\"\n\r") == std::string_view::npos) {
        out.append(text);
        return;
    }
    out += '"';
    for (char c : text) {
        if (c == '"') out += '"';
        out += c;
    }
    out += '"';
}

// A value with the fewest digits that read back the same; an infinity Inf or -Inf, as in
// the tables' CSV files; a missing one empty.
void appendScoreValue(std::string& out, double v)
{
    if (engIsMissing(v) || v != v) return;
    if (std::isinf(v)) {
        out += v > 0 ? "Inf" : "-Inf";
        return;
    }
    char text[32];
    const auto [end, ec] = std::to_chars(text, text + sizeof text, v);
    if (ec == std::errc()) out.append(text, end);
}

// ---- the scored rows -------------------------------------------------------------------

// The engine's scored rows, one at a time, in the order of the observations read.
class ScoredRows {
public:
    // The fetch of the instance's operations (slot 11): a first call with a count of 0
    // starts from the first observation, later ones with a positive count go on.
    using Fetch = double* (*)(EngineInstance* instance, int64_t* rowCount, uint64_t* rowBytes);

    ScoredRows(EngineInstance* instance, int64_t width)
        : instance_(instance), fetch_(instance->ops->nextScoredRows), width_(width)
    {
    }

    bool available() const { return fetch_ != nullptr; }
    int64_t taken() const { return taken_; }

    // The next row's `width` doubles into `out`; false at the end of the rows or on a
    // failure, which leaves a message in `error`.
    bool next(double* out, std::string& error)
    {
        if (left_ == 0 && !fetchBlock(error)) return false;
        std::memcpy(out, block_, static_cast<size_t>(width_) * sizeof(double));
        block_ += rowBytes_;
        left_ -= 1;
        taken_ += 1;
        return true;
    }

private:
    bool fetchBlock(std::string& error)
    {
        if (ended_) return false;
        int64_t count = started_ ? 1 : 0;
        uint64_t bytes = 0;
        started_ = true;
        const void* rows = fetch_(instance_, &count, &bytes);
        if (count < 0) {
            error = "the engine ran out of memory handing over the scored rows";
            ended_ = true;
            return false;
        }
        if (count == 0 || !rows) {
            ended_ = true;
            return false;
        }
        if (bytes < static_cast<uint64_t>(width_) * sizeof(double)) {
            error = "the engine handed over scored rows of " + std::to_string(bytes) + " bytes where " +
                    std::to_string(width_ * 8) + " were asked for";
            ended_ = true;
            return false;
        }
        block_ = static_cast<const uint8_t*>(rows);
        rowBytes_ = bytes;
        left_ = count;
        return true;
    }

    EngineInstance* instance_;
    Fetch fetch_;
    int64_t width_;
    const uint8_t* block_ = nullptr;
    uint64_t rowBytes_ = 0;
    int64_t left_ = 0;
    int64_t taken_ = 0;
    bool started_ = false;
    bool ended_ = false;
};

// The CSV scan's reader: the header record with the statistics' columns after its
// own, then each data record with its scored row, written out a megabyte at a time.
class ScoreFileWriter {
public:
    static constexpr size_t kFlushBytes = size_t{1} << 20;

    ScoreFileWriter(OutputFile& file, ScoredRows& rows, const std::vector<std::string>& columns,
                    const std::atomic<bool>* interrupt)
        : file_(file), rows_(rows), columns_(columns), values_(columns.size()), interrupt_(interrupt)
    {
    }

    void recordStart(int64_t line) { line_ = line; }

    bool field(std::string_view text, bool quoted)
    {
        if (fields_++ > 0) buffer_ += ',';
        if (header_) names_.emplace_back(text);
        appendScoreField(buffer_, text, quoted);
        return true;
    }

    bool recordEnd()
    {
        fields_ = 0;
        if (header_) {
            header_ = false;
            // A statistic's column named like one of the file's gets the next free suffix.
            std::vector<std::string> all = names_;
            all.insert(all.end(), columns_.begin(), columns_.end());
            const std::vector<std::string> keys = uniqueColumnKeys(all);
            for (size_t j = names_.size(); j < keys.size(); ++j) {
                buffer_ += ',';
                appendScoreField(buffer_, keys[j], false);
            }
        } else {
            if (!rows_.next(values_.data(), error_)) {
                if (error_.empty())
                    error_ = "the engine handed over " + std::to_string(rows_.taken()) +
                             " scored rows, fewer than the data file's rows (line " + std::to_string(line_) + ")";
                return false;
            }
            for (double v : values_) {
                buffer_ += ',';
                appendScoreValue(buffer_, v);
            }
            if (rows_.taken() == 1) raiseTestInterrupt("score");
            if (interrupt_ && interrupt_->load()) {
                interrupted_ = true;
                error_ = "the scoring was interrupted after " + std::to_string(rows_.taken()) + " row(s)";
                return false;
            }
        }
        buffer_ += '\n';
        return buffer_.size() < kFlushBytes || flush();
    }

    bool flush()
    {
        const bool written = file_.write(buffer_, error_);
        buffer_.clear();
        return written;
    }

    const std::string& error() const { return error_; }
    std::string& error() { return error_; }
    bool interrupted() const { return interrupted_; }

private:
    OutputFile& file_;
    ScoredRows& rows_;
    const std::vector<std::string>& columns_;
    std::vector<double> values_;
    std::vector<std::string> names_;
    std::string buffer_;
    std::string error_;
    const std::atomic<bool>* interrupt_;
    int64_t line_ = 0;
    size_t fields_ = 0;
    bool header_ = true;
    bool interrupted_ = false;
};

void scoreComplaint(const std::string& text) { std::fprintf(stderr, "ERROR: --score: %s\n", text.c_str()); }

// The fit as the layout needs it.
ScoreShape scoreShapeOf(EngineInstance* instance, const FitRequest& request)
{
    ScoreShape shape;
    uint64_t size = sizeof shape.components;
    if (instance->ops->getInfo(instance, INFO_COMPONENTS, &shape.components, &size) != 0) shape.components = 0;
    shape.responses = request.models.front().formula.responses;
    shape.categoryBlocks = categoryBlocksOf(request.models.front().dist);
    return shape;
}

// Streams the data file's records beside the fetched rows into the score file; stops
// once `interrupt` is set, and says so in `interrupted`.
bool writeScoreFile(const FitRequest& request, ScoredRows& rows, const ScoreLayout& layout, OutputFile& file,
                    const std::atomic<bool>* interrupt, bool& interrupted, std::string& error)
{
    MappedFile data;
    if (!data.open(request.dataPath, error)) return false;
    if (!file.open(error)) return false;
    ScoreFileWriter writer(file, rows, layout.columns, interrupt);
    mh::CsvError malformed;
    const mh::CsvOutcome outcome = mh::csvScan<false>(data.text(), data.size(), writer, malformed);
    if (outcome == mh::CsvOutcome::MALFORMED) {
        error = "the data file '" + request.dataPath + "' no longer reads as it did (line " +
                std::to_string(malformed.line) + "): " + malformed.message;
        return false;
    }
    if (outcome == mh::CsvOutcome::STOPPED) {
        error = writer.error();
        interrupted = writer.interrupted();
        return false;
    }
    if (!writer.flush()) {
        error = writer.error();
        return false;
    }
    std::vector<double> extra(static_cast<size_t>(std::max<int64_t>(layout.width, 1)));
    if (rows.next(extra.data(), writer.error())) {
        error = "the engine handed over more scored rows than the data file '" + request.dataPath + "' holds";
        return false;
    }
    if (!writer.error().empty()) {
        error = writer.error();
        return false;
    }
    return file.finish(error);
}

}  // namespace

std::string scoreStatisticNames()
{
    std::string names;
    for (const ScoreStatisticEntry& e : kScoreStatistics) names += (names.empty() ? "" : ", ") + std::string(e.name);
    return names;
}

bool scoreStatistics(const std::vector<std::string>& names, std::vector<ScoreStatistic>& out, std::string& error)
{
    if (names.empty()) {
        error = "no statistic named; known: " + scoreStatisticNames();
        return false;
    }
    std::vector<ScoreStatistic> chosen;
    for (const std::string& name : names) {
        const std::string key = scoreNameKey(name);
        const auto* e = std::find_if(std::begin(kScoreStatistics), std::end(kScoreStatistics),
                                     [&](const ScoreStatisticEntry& s) { return key == s.name; });
        if (key.empty()) {
            error = "an empty statistic name; known: " + scoreStatisticNames();
            return false;
        }
        if (e == std::end(kScoreStatistics)) {
            error = "unknown statistic '" + name + "'; known: " + scoreStatisticNames();
            return false;
        }
        if (std::find(chosen.begin(), chosen.end(), e->statistic) != chosen.end()) {
            error = "the statistic '" + std::string(e->name) + "' is named twice";
            return false;
        }
        chosen.push_back(e->statistic);
    }
    out = chosen;
    return true;
}

bool parseScoreStatistics(const std::string& list, std::vector<ScoreStatistic>& out, std::string& error)
{
    std::vector<std::string> names;
    if (list.find_first_not_of(" \t") != std::string::npos) {
        size_t start = 0;
        for (size_t comma = list.find(','); ; comma = list.find(',', start)) {
            names.push_back(list.substr(start, comma == std::string::npos ? std::string::npos : comma - start));
            if (comma == std::string::npos) break;
            start = comma + 1;
        }
    }
    return scoreStatistics(names, out, error);
}

bool scoreArguments(const FitArguments& arguments, ScoreSettings& settings, std::string& error)
{
    if (!arguments.scoreStats.empty()) {
        if (arguments.scorePath.empty()) {
            error = "--score-stats chooses the statistics of --score FILE: add --score";
            return false;
        }
        if (!parseScoreStatistics(arguments.scoreStats, settings.statistics, error)) {
            error = "--score-stats: " + error;
            return false;
        }
    }
    settings.path = arguments.scorePath;
    return true;
}

ScoreRequest ScoreLayout::request(const ScoreSettings& settings) const
{
    ScoreRequest r{};
    r.alpha = settings.alpha;
    r.componentLimit = settings.componentLimit;
    r.statisticCount = static_cast<int32_t>(entries.size());
    r.statistics = const_cast<StatisticRequest*>(entries.data());
    r.divideByTrials = settings.divideByTrials ? 1 : 0;
    return r;
}

bool scoreLayout(const ScoreSettings& settings, const ScoreShape& shape, ScoreLayout& layout, std::string& error)
{
    layout = ScoreLayout{};
    if (shape.components < 1) {
        error = "the fit has no components to score";
        return false;
    }
    const int32_t limit = settings.componentLimit;
    const int32_t L = limit < 1 ? shape.components : std::min(limit, shape.components);
    const auto R = static_cast<int32_t>(std::max<size_t>(shape.responses.size(), 1));
    for (const ScoreStatistic s : settings.statistics) {
        const ScoreStatisticEntry& e = scoreEntryOf(s);
        if (s == ScoreStatistic::LinearPredictor && shape.categoryBlocks) {
            error = "linear-predictor is not offered for a multinomial model (one linear predictor per category)";
            return false;
        }
        StatisticRequest entry{};
        entry.kind = e.kind;
        entry.offset = static_cast<uint64_t>(layout.width);
        entry.scope = perComponent(s) ? SCOPE_COMPONENT : SCOPE_MIXTURE;
        entry.width = perResponse(s) ? R : 1;
        layout.entries.push_back(entry);
        if (perComponent(s)) {
            for (int32_t c = 1; c <= L; ++c) layout.columns.push_back(std::string(e.column) + "_" + std::to_string(c));
        } else if (perResponse(s) && shape.responses.size() > 1) {
            for (const std::string& response : shape.responses) layout.columns.push_back(std::string(e.column) + "_" + response);
        } else {
            for (int32_t m = 0; m < entry.width; ++m) layout.columns.emplace_back(e.column);
        }
        layout.width = static_cast<int64_t>(layout.columns.size());
    }
    return true;
}

bool checkScorePaths(const FitRequest& request, const InputFiles& inputs, std::string& error)
{
    const ScoreSettings& score = request.score;
    if (score.path.empty()) return true;
    struct stat status {};
    if (::stat(request.dataPath.c_str(), &status) == 0 && !S_ISREG(status.st_mode)) {
        error = "--score '" + score.path + "': the data file is read a second time for its fields, and '" +
                request.dataPath + "' is not a regular file (a pipe or a device can be read once only)";
        return false;
    }
    const bool linearPredictor = std::find(score.statistics.begin(), score.statistics.end(),
                                           ScoreStatistic::LinearPredictor) != score.statistics.end();
    if (linearPredictor && !request.models.empty() && categoryBlocksOf(request.models.front().dist)) {
        error = "--score-stats: linear-predictor is not offered for a multinomial model (one linear predictor per "
                "category)";
        return false;
    }
    return checkOutputFile("--score", score.path, inputs, error);
}

int writeScores(EngineInstance* instance, const FitRequest& request, OutputFile& file,
                const std::atomic<bool>* interrupt)
{
    std::string error;
    ScoreLayout layout;
    if (!scoreLayout(request.score, scoreShapeOf(instance, request), layout, error)) {
        scoreComplaint(error);
        return EXIT_FIT_FAILED;
    }
    ScoredRows rows(instance, layout.width);
    if (!rows.available()) {
        scoreComplaint("this engine library does not hand scored rows to the host; no file written");
        return EXIT_FIT_FAILED;
    }
    const ScoreRequest scoreRequest = layout.request(request.score);
    const Status status = instance->ops->setupScoring(instance, &scoreRequest);
    if (status == msgStatus(VARNIX_CANNOTSCORE)) {
        scoreComplaint("the fit did not converge, so there are no estimates to score the rows with; '" +
                       request.score.path + "' was not written");
        return EXIT_FIT_FAILED;
    }
    if (status != 0) {
        char text[64];
        std::snprintf(text, sizeof text, "the scoring failed (status 0x%08X); '", status);
        scoreComplaint(text + request.score.path + "' was not written");
        return EXIT_FIT_FAILED;
    }
    bool interrupted = false;
    if (!writeScoreFile(request, rows, layout, file, interrupt, interrupted, error)) {
        if (interrupted)
            std::fprintf(stderr, "NOTE: %s.\n", error.c_str());
        else
            scoreComplaint(error);
        return EXIT_FIT_FAILED;
    }
    return EXIT_FIT_OK;
}

}  // namespace cli
