/*
 * Presents observations as EngRow values and spreads a walk over threads. For the current
 * observation, engPrepareCurrentRow sets up the memory once, then the values are taken anew for
 * each observation and engRowLoad and engRowExpand fill in the models. For blocks, EngBlockReader
 * needs prepare, then read, then row for the indexes just read; its rows carry no calls, so the
 * load and expand functions return at once. engRunShares runs the pieces of a split walk and
 * gathers their failures.
 */
#include "engine/walk.h"

#include <cxxabi.h>

#include <algorithm>

#include "engine/kernel_access.h"
#include "engine/models.h"
#include "engine/observations.h"
#include "engine/status_codes.h"
#include "engine/wait.h"

namespace {

constexpr char kWalkThreadName[] = "varnixWalk";

double valueOf(const VariableInfo* v) { return v ? v->value : MISSING_DOT; }
int32_t levelOf(const VariableInfo* v) { return v ? v->levelIndex : -1; }

const VariableInfo* responseAt(const EngineState* state, int32_t k)
{
    return state->responses && k < state->responseCount ? state->responses[k] : nullptr;
}

int32_t countModels(const EngineState* state)
{
    int32_t count = 0;
    for (const ModelRecord* m = state->modelsHead; m; m = m->next) ++count;
    return count;
}

// One share of the work, on whichever thread runs it.
struct Share {
    void (*work)(void* context, int32_t share) = nullptr;
    void* context = nullptr;
    int32_t index = 0;
    // One flag shared by all shares: the share that throws sets it, and the work functions are
    // expected to poll it.
    std::atomic<bool>* stop = nullptr;
    bool failed = false;  // the share threw
};

// Runs the share. An exception fails it and stops the others, as a worker's pass does;
// a thread's cancellation goes on unwinding.
void runGuarded(Share& share)
{
    try {
        share.work(share.context, share.index);
    } catch (abi::__forced_unwind&) {
        // Thread cancellation unwinds through this exception, and the C++ runtime aborts the
        // process if a handler swallows it. This handler must therefore stand before the catch-all
        // one.
        throw;
    } catch (...) {
        share.failed = true;
        share.stop->store(true);
    }
}

uint32_t runShare(void* argument)
{
    Share* share = static_cast<Share*>(argument);
    runGuarded(*share);
    // The failure is also kept in the Share, and that is where engRunShares reads it after
    // joining.
    return share->failed ? MSG_EXCEPTION : 0;
}

void releaseEvent(Event* event)
{
    if (event && event->release) event->release(event);
}

}  // namespace

void engPrepareCurrentRow(const EngineState* state, const EngRowCalls* calls, EngCurrentRow* current)
{
    const auto responses = static_cast<size_t>(std::max(state->responseCount, 0));
    current->responseValues.assign(responses, MISSING_DOT);
    current->responseLevels.assign(responses, -1);
    current->models.assign(static_cast<size_t>(countModels(state)), EngRowModel{});
    current->row = EngRow{};
    // The row points into the vectors of this same object, so resizing them, or copying the object
    // and using the copy's row, would leave it pointing at the wrong memory. Run this function
    // again when the number of responses or models changes.
    current->row.responseValues = current->responseValues.data();
    current->row.responseLevels = current->responseLevels.data();
    current->row.models = current->models.data();
    current->row.calls = calls;
}

void engReadCurrentRow(const EngineState* state, EngCurrentRow* current)
{
    engTakeCurrentValues(state, current->row);
}

void engTakeCurrentValues(const EngineState* state, EngRow& row)
{
    // A caller's row without response arrays skips only the per-response part; the single values
    // below are still taken.
    if (row.responseValues && row.responseLevels)
        for (int32_t k = 0; k < state->responseCount; ++k) {
            const VariableInfo* r = responseAt(state, k);
            row.responseValues[k] = valueOf(r);
            row.responseLevels[k] = levelOf(r);
        }
    row.y = engObservationResponse(state);
    row.weight = valueOf(state->weightVariable);
    row.frequency = valueOf(state->frequencyVariable);
    row.trials = valueOf(state->trialsVariable);
    row.componentValue = valueOf(state->componentVariable);
    row.componentLevel = levelOf(state->componentVariable);
}

void engRowLoad(EngRow& row, ModelRecord* model, int32_t position)
{
    if (!row.calls) return;
    // The load comes first because the status and offset below are read from the records for the
    // observation being loaded.
    engLoadRow(*row.calls, model);
    EngRowModel& m = row.models[position];
    const DesignInfo* design = model->spec.design;
    m.status = design ? design->observationStatus : 0;
    m.offset = model->offsetVariable ? model->offsetVariable->value : 0.0;
}

void engRowExpand(EngRow& row, ModelRecord* model, int32_t position)
{
    if (!row.calls) return;
    engExpandRow(*row.calls, model);
    // Only the pointer is taken, not the values: the row shows whatever the model's own design row
    // holds at the time it is read.
    row.models[position].design = model->designRow;
}

// A response without levels passes its value through. A levelized one becomes an indicator: with
// two levels and event level 1, level 1 gives 1.0 and level 0 gives 0.0. A negative level, an
// unknown level count or more than two levels gives missing.
double engResponseValue(const VariableInfo* r, double value, int32_t level)
{
    if (!r) return MISSING_DOT;
    if (!r->levelized) return value;
    if (level < 0 || !r->levelCount || *r->levelCount > 2) return MISSING_DOT;
    return level == engEventLevel(r) ? 1.0 : 0.0;
}

namespace {

bool sourceReadsBlocks(const EngineState* state)
{
    const DataSourceOps* ops = engDataSourceOps(state);
    return !state->executor && ops && ops->readRows;
}

}  // namespace

bool engReadsBlocks(EngineInstance* instance)
{
    EngBlockReader probe;
    // Runs the full preparation without reading anything; a capacity of one row keeps the buffers
    // small.
    return probe.prepare(instance, 1);
}

bool EngBlockReader::prepare(EngineInstance* instance, int64_t capacity)
{
    const EngineState* state = instance->state;
    if (!sourceReadsBlocks(state) || capacity < 1) return false;
    instance_ = instance;
    state_ = state;
    capacity_ = capacity;
    variables_.clear();
    // Appends a variable to the block's column list and returns its column, or -1 for a null
    // variable. It does not look for duplicates, so a variable used in two roles is read into two
    // columns.
    auto column = [this](VariableInfo* v) {
        if (!v) return -1;
        variables_.push_back(v);
        return static_cast<int32_t>(variables_.size() - 1);
    };
    responses_ = std::max(state->responseCount, 0);
    for (int32_t k = 0; k < responses_; ++k) {
        VariableInfo* r = state->responses ? state->responses[k] : nullptr;
        if (!r) return false;
        // Responses are added before anything else, so response k is always column k; row() relies
        // on this.
        variables_.push_back(r);
    }
    // The variable y comes from: the first response, unless the engine keeps another
    // record for it.
    const auto first = std::find(variables_.begin(), variables_.end(), state->responseVariable);
    response_ = first != variables_.end() ? static_cast<int32_t>(first - variables_.begin())
                                          : column(state->responseVariable);
    weight_ = column(state->weightVariable);
    frequency_ = column(state->frequencyVariable);
    trials_ = column(state->trialsVariable);
    component_ = column(state->componentVariable);
    const int32_t models = countModels(state);
    offsets_.clear();
    designs_.clear();
    widths_.clear();
    rows_.assign(static_cast<size_t>(models), {});
    status_.assign(static_cast<size_t>(models), {});
    size_t position = 0;
    for (ModelRecord* m = state->modelsHead; m; m = m->next, ++position) {
        DesignInfo* design = m->spec.design;
        if (!design) return false;
        offsets_.push_back(column(m->offsetVariable));
        // A design row holds the model's columns followed by its responses, so 5 columns and 2
        // responses give a width of 7, and a capacity of 100 rows takes 700 doubles.
        const int32_t width = design->columnCount + design->responseCount;
        widths_.push_back(width);
        rows_[position].assign(static_cast<size_t>(capacity * width), 0.0);
        status_[position].assign(static_cast<size_t>(capacity), 0);
        // The block descriptor keeps raw pointers into the buffers just sized, so they must not be
        // resized until the next prepare.
        designs_.push_back({design, rows_[position].data(), status_[position].data(), 0});
    }
    // Sized only now because the loop over the models may still have added offset columns.
    values_.assign(variables_.size() * static_cast<size_t>(capacity), MISSING_DOT);
    levels_.assign(values_.size(), -1);
    responseValues_.assign(static_cast<size_t>(responses_), MISSING_DOT);
    responseLevels_.assign(static_cast<size_t>(responses_), -1);
    models_.assign(static_cast<size_t>(models), EngRowModel{});
    row_ = EngRow{};
    row_.responseValues = responseValues_.data();
    row_.responseLevels = responseLevels_.data();
    row_.models = models_.data();
    return true;
}

Status EngBlockReader::read(int64_t first, int64_t count)
{
    // A refused count leaves the previous block and its position untouched. Zero is accepted.
    if (count < 0 || count > capacity_) return HOST_BAD_ARGUMENT;
    // The columns of a block of `count` rows lie `count` values apart.
    RowBlock block{first, count, static_cast<int32_t>(variables_.size()), static_cast<int32_t>(designs_.size()),
                   variables_.data(), values_.data(), levels_.data(), designs_.data()};
    first_ = first;
    count_ = count;
    return engReadRows(instance_, &block);
}

// Returns the same EngRow on each call, so the next call overwrites it. `i` counts from the start
// of the block and must be below the count last read. The models' `valid` is not reset here and
// keeps what the walk last stored.
EngRow& EngBlockReader::row(int64_t i)
{
    // Values are laid out column by column with the count actually read as the stride, not the
    // capacity: in a block of 50 rows, row 7 of column 2 is at 2 * 50 + 7 = 107.
    const auto at = [this, i](int32_t column) { return static_cast<size_t>(column * count_ + i); };
    const auto value = [&](int32_t column) { return column >= 0 ? values_[at(column)] : MISSING_DOT; };
    for (int32_t k = 0; k < responses_; ++k) {
        responseValues_[static_cast<size_t>(k)] = values_[at(k)];
        responseLevels_[static_cast<size_t>(k)] = levels_[at(k)];
    }
    row_.index = first_ + i;
    row_.y = response_ >= 0 ? engResponseValue(state_->responseVariable, values_[at(response_)], levels_[at(response_)])
                            : MISSING_DOT;
    row_.weight = value(weight_);
    row_.frequency = value(frequency_);
    row_.trials = value(trials_);
    row_.componentValue = value(component_);
    row_.componentLevel = component_ >= 0 ? levels_[at(component_)] : -1;
    for (size_t m = 0; m < models_.size(); ++m) {
        EngRowModel& model = models_[m];
        // Design values lie row by row, unlike the variables, so row i starts at i times the
        // model's width whatever the count of the block.
        model.design = rows_[m].data() + static_cast<size_t>(i) * static_cast<size_t>(widths_[m]);
        model.status = status_[m][static_cast<size_t>(i)];
        // A model without an offset variable gets 0.0, which adds nothing, where the other absent
        // variables give missing.
        model.offset = offsets_[m] >= 0 ? values_[at(offsets_[m])] : 0.0;
    }
    return row_;
}

namespace {

// The threads of engRunShares. Ending waits for every thread made and releases it and
// its event, also when the calling thread unwinds past the shares still running.
struct ShareThreads {
    // Slot 0 stays null, since share 0 runs on the calling thread.
    std::vector<Thread*> threads;
    std::vector<Event*> exits;

    explicit ShareThreads(size_t shares) : threads(shares, nullptr), exits(shares, nullptr) {}
    ShareThreads(const ShareThreads&) = delete;
    ShareThreads& operator=(const ShareThreads&) = delete;
    ~ShareThreads()
    {
        for (size_t s = 0; s < threads.size(); ++s) join(s);
    }

    // Clears both slots as it goes, so the destructor can call it again for a share already joined
    // without waiting or releasing twice.
    void join(size_t s)
    {
        if (threads[s]) {
            void* objects[] = {exits[s]};
            uint64_t index = 0;
            // The wait is on the thread's exit event, so the event may be released only after it.
            // An event whose thread could not be made is released without a wait.
            engWaitForObjects(nullptr, 1, objects, &index, 1, WAIT_FOREVER);
            if (threads[s]->release) threads[s]->release(threads[s]);
            threads[s] = nullptr;
        }
        releaseEvent(exits[s]);
        exits[s] = nullptr;
    }
};

}  // namespace

bool engRunShares(int32_t shares, void (*work)(void* context, int32_t share), void* context,
                  std::atomic<bool>* stop)
{
    if (shares < 1) return false;
    KernelOps* kernel = engKernel();
    const auto count = static_cast<size_t>(shares);
    std::vector<Share> args(count);
    for (size_t s = 0; s < count; ++s) args[s] = {work, context, static_cast<int32_t>(s), stop, false};
    // Declared after `args` so that it is destroyed first: its destructor waits for the threads,
    // which still use their Share, before that memory goes away.
    ShareThreads made(count);
    const uint8_t eventSpec[32] = {};
    for (size_t s = 1; s < count; ++s) {
        // Stopping here leaves the remaining thread slots null, which marks those shares for the
        // calling thread.
        if (!kernel || !kernel->createEvent || !kernel->createThread) break;
        made.exits[s] = kernel->createEvent(kernel, eventSpec, nullptr, 0);
        if (!made.exits[s]) continue;
        ThreadSpec spec{};
        spec.entry = runShare;
        spec.argument = &args[s];
        spec.exitEvent = made.exits[s];
        spec.flags = THREAD_SPEC_FLAGS;
        made.threads[s] = kernel->createThread(kernel, &spec, 0, kWalkThreadName);
    }
    // Runs once the other threads have been started, so the calling thread works alongside them.
    runGuarded(args[0]);
    for (size_t s = 1; s < count; ++s) {
        // Goes through the shares in order: if only share 2 of four has no thread, share 1 is
        // joined, share 2 runs here, and then share 3 is joined.
        if (!made.threads[s]) runGuarded(args[s]);
        made.join(s);
    }
    // The `failed` flags are plain bools, so they are read only after every thread has been
    // joined.
    return std::any_of(args.begin(), args.end(), [](const Share& share) { return share.failed; });
}
