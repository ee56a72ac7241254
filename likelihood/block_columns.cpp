// The carving of the row kernel's block columns (likelihood/block_columns.h) from the
// worker's workspace, and the sizes that carving takes.
//
// Contract
// - likColumnBytes(shape): the bytes of a region laid out for a shape (its head
//   included), whole cache lines; more for a larger shape in any of its extents. The
//   sizes come from the carving itself, run without a region, so that the size and the
//   layout never part.
// - likFitColumnBytes(fit) and likBlockColumnBytes(state): the bytes a worker keeps for
//   every plan of a fit: of the largest shape a plan of the fit can have (each extent
//   clamped to its LIK_BLOCK_ limit, a category code's m - 1 predictors per component,
//   a cluster model's one), and at least the Pearson walk's columns, which it takes from
//   the same region.
// - likLayBlockColumns(worker, plan): the region laid out for the plan's shape, its
//   LikBlockColumns into plan->columns; false, the plan left without columns, when the
//   workspace has no region or too small a one. Allocates nothing.
#include "likelihood/block_columns.h"

#include <algorithm>
#include <new>

#include "engine/models.h"
#include "engine/state.h"
#include "engine/worker_rows.h"
#include "engine/workers.h"

namespace {

// Hands out the columns of a region of bytes one after the other, each from a cache
// line's start; without a region it only counts the bytes.
class ColumnCarver {
public:
    explicit ColumnCarver(uint8_t* region) : region_(region) {}
    template <class T>
    T* take(int64_t count)
    {
        T* at = region_ ? reinterpret_cast<T*>(region_ + used_) : nullptr;
        const auto bytes = static_cast<int64_t>(sizeof(T)) * count;
        used_ += (bytes + CACHE_LINE_BYTES - 1) / CACHE_LINE_BYTES * CACHE_LINE_BYTES;
        return at;
    }
    double* column() { return take<double>(LIK_BLOCK_ROWS); }
    LikColumnTable table(int32_t columns) { return LikColumnTable{take<double>(int64_t{columns} * LIK_BLOCK_ROWS)}; }
    int64_t used() const { return used_; }

private:
    uint8_t* region_;
    int64_t used_ = 0;
};

// The columns of a block of the shape into b from the carver's region, the columns that
// every pass reads first, then those of a pass's kind; the region's head holds b itself.
void carveColumns(const LikColumnShape& shape, ColumnCarver* c, LikBlockColumns* b)
{
    const int32_t K = shape.components;
    for (double** column : {&b->y, &b->w, &b->nu, &b->n, &b->eta, &b->mu, &b->slope, &b->others, &b->logLik})
        *column = c->column();
    b->irregular = c->take<uint8_t>(LIK_BLOCK_ROWS);
    b->failed = c->take<uint8_t>(LIK_BLOCK_ROWS);
    b->x = c->table(shape.designColumns);
    for (LikColumnTable* table : {&b->level, &b->logDensity, &b->d1, &b->dPhi, &b->relative, &b->prior})
        *table = c->table(K);
    b->inverse = c->table(2);
    b->jacobian = c->column();
    b->second = c->column();
    b->known = c->take<int32_t>(LIK_BLOCK_ROWS);
    b->lambda = c->table(K);
    b->curve = c->column();
    for (LikColumnTable* table : {&b->d2, &b->dEtaPhi, &b->dPhiPhi, &b->post, &b->componentEta, &b->componentMean,
                                  &b->mixtureWeight, &b->shareWeight})
        *table = c->table(K);
    b->weight = c->column();
    b->product = c->column();
    const int32_t m = shape.categories;
    b->counts = c->table(m + 1);
    b->coefficient = c->column();
    b->dPrior = c->table(2);
    b->clusterRho = c->column();
    b->clusterBase = c->table(K);
    b->clusterSelf = c->table(K);
    b->categoryEta = c->table(shape.predictors);
    b->dEta = c->table(shape.predictors);
    b->category.p = reinterpret_cast<double (*)[LIK_BLOCK_ROWS]>(c->table(m).first);
    b->category.e = reinterpret_cast<double (*)[LIK_BLOCK_ROWS]>(c->table(m).first);
    for (double*& column : b->category.column) column = c->column();
    // Last, so that the passes that read no constants keep the columns where they were;
    // after them a Hessian pass's score columns.
    b->constant = c->table(K);
    b->score = c->table(shape.terms);
}

// Bytes of a region of block columns of the shape, its head (the LikBlockColumns) included.
int64_t columnBytes(const LikColumnShape& shape)
{
    ColumnCarver carver(nullptr);
    carver.take<LikBlockColumns>(1);
    LikBlockColumns counted{};
    carveColumns(shape, &carver, &counted);
    return carver.used();
}

}  // namespace

int64_t likColumnBytes(const LikColumnShape& shape)
{
    return columnBytes(shape);
}

int64_t likFitColumnBytes(LikColumnShape fit)
{
    fit.components = std::clamp(fit.components, 1, LIK_BLOCK_COMPONENTS);
    fit.designColumns = std::clamp(fit.designColumns, 0, LIK_BLOCK_DESIGN_COLUMNS);
    fit.categories = std::clamp(fit.categories, 0, LIK_BLOCK_CATEGORIES);
    // A category code's component has a predictor per category but the last; a cluster
    // model's one.
    fit.predictors = std::min(fit.components * std::max(fit.categories - 1, 1), LIK_BLOCK_PREDICTORS);
    // A Hessian pass's columns: each component's coefficients (at most its design columns
    // and an intercept) and scale, two for each of a logit's mixing design columns.
    fit.terms = std::min(3 * fit.components * (fit.designColumns + 1), 2 * LIK_BLOCK_HESSIAN_TERMS);
    // The region serves the Pearson walk too, whose columns are of a fixed size.
    return std::max(columnBytes(fit), likPearsonColumnBytes());
}

int64_t likBlockColumnBytes(const EngineState* state)
{
    if (!state->modelsHead) return 0;
    LikColumnShape fit;
    fit.components = std::max(state->componentCount, 1);
    for (const ModelRecord* m = state->modelsHead; m; m = m->next) {
        fit.components = std::max(fit.components, m->currentComponents);
        // Effect-level rows expand a model's stored effects into its design columns.
        fit.designColumns += std::max({m->meanParams, engDesignWidth(state, m), 0});
        if (!m->spec.isProbabilityModel)
            fit.categories = std::max(fit.categories, engCategoriesBeyondLast(state, m) + 1);
    }
    return likFitColumnBytes(fit);
}

bool likLayBlockColumns(WorkerContext* worker, LikBlockPlan* plan)
{
    ThreadWorkspace* ws = worker->workspace;
    LikColumnShape shape;
    shape.components = plan->K;
    shape.designColumns = plan->designColumns;
    shape.categories = plan->categories;
    shape.predictors = plan->K * plan->predictors;
    // A Hessian pass's score columns: one per parameter, two per logit's (block_hessian.cpp).
    shape.terms = plan->hessian ? 2 * plan->terms - plan->groupFirst[2 * plan->K] : 0;
    if (!ws->blockColumns || columnBytes(shape) > ws->blockColumnBytes) return false;
    auto* region = static_cast<uint8_t*>(ws->blockColumns);
    ColumnCarver carver(region);
    auto* columns = new (carver.take<LikBlockColumns>(1)) LikBlockColumns{};
    carveColumns(shape, &carver, columns);
    plan->columns = columns;
    return true;
}
