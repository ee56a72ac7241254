#include "engine/models.h"

namespace {

void freeFromModel(ModelRecord* model, void*& block)
{
    if (block) model->pool->free(model->pool, block);
    block = nullptr;
}

template <typename T>
void freeField(ModelRecord* model, T*& field)
{
    void* block = field;
    freeFromModel(model, block);
    field = nullptr;
}

}  // namespace

void engResetModelSummaries(EngineState* state)
{
    int32_t i = 0;
    for (ModelRecord* m = state->modelsHead; m; m = m->next) {
        freeField(m, m->crossProducts);
        freeField(m, m->sweepDiagonal);
        freeField(m, m->estimable);
        freeField(m, m->columnSums);
        if (m->summary)
            for (int32_t r = 0; r < state->responseCount; ++r) freeField(m, m->summary[r].levelCounts);
        freeField(m, m->summary);
        if (m->spec.isProbabilityModel) continue;
        if (state->componentBounds && i < state->responseModelCount) {
            const int32_t largest = m->spec.maxComponents == -1 ? m->spec.components : m->spec.maxComponents;
            const int32_t smallest = m->spec.minComponents == -1 ? m->spec.components : m->spec.minComponents;
            state->componentBounds[i] = largest;
            state->componentBounds[i + state->responseModelCount] = smallest;
        }
        ++i;
    }
}

void engReleaseModels(EngineState* state)
{
    for (ModelRecord* m = state->modelsHead; m;) {
        ModelRecord* next = m->next;
        Pool* pool = m->pool;
        if (pool) pool->release(pool);  // the record lives in its own pool
        m = next;
    }
    state->modelsHead = state->modelsTail = nullptr;
    state->probabilityModel = nullptr;
}
