// Random variates of 20 distributions, drawn through a stream's uniform. Each
// distribution has a draw operation (one value) and a fill operation (drawCount
// values into drawBuffer, each exactly as the draw would give it in turn). Invalid
// parameters give MISSING_DOT, never a message. Constants that depend only on the
// parameters are kept in the stream's caches and reused while the parameters repeat.
#pragma once
#include <cstdint>

struct RandomStream;

struct VariateOps {
    double (*drawBernoulli)(RandomStream* s, double p);                     // 1
    double (*drawBeta)(RandomStream* s, double a, double b);                // 2
    double (*drawBinomial)(RandomStream* s, int32_t n, double p);           // 3
    double (*drawCauchy)(RandomStream* s);                                  // 4
    double (*drawChiSquare)(RandomStream* s, double df);                    // 5
    double (*drawErlang)(RandomStream* s, int32_t k);                       // 6
    double (*drawExponential)(RandomStream* s);                             // 7
    double (*drawF)(RandomStream* s, double df1, double df2);               // 8
    double (*drawGamma)(RandomStream* s, double a);                         // 9
    double (*drawGeometric)(RandomStream* s, double p);                     // 10
    double (*drawHypergeometric)(RandomStream* s, int32_t population, int32_t successes, int32_t sample);  // 11
    double (*drawLognormal)(RandomStream* s);                               // 12
    double (*drawNegBinomial)(RandomStream* s, double p, double n);         // 13
    double (*drawNormal)(RandomStream* s);                                  // 14
    double (*drawPoisson)(RandomStream* s, double mean);                    // 15
    double (*drawTable)(RandomStream* s, int32_t count, const double* p);   // 16
    double (*drawT)(RandomStream* s, double df);                            // 17
    double (*drawTriangle)(RandomStream* s, double h);                      // 18
    double (*drawUniform)(RandomStream* s);                                 // 19
    double (*drawWeibull)(RandomStream* s, double a, double b);             // 20
    // Fill operations: 1 (nothing written) without a buffer or with drawCount < 1, else 0.
    int32_t (*fillBernoulli)(RandomStream* s, double p);                    // 21
    int32_t (*fillBeta)(RandomStream* s, double a, double b);
    int32_t (*fillBinomial)(RandomStream* s, int32_t n, double p);
    int32_t (*fillCauchy)(RandomStream* s);
    int32_t (*fillChiSquare)(RandomStream* s, double df);
    int32_t (*fillErlang)(RandomStream* s, int32_t k);
    int32_t (*fillExponential)(RandomStream* s);
    int32_t (*fillF)(RandomStream* s, double df1, double df2);
    int32_t (*fillGamma)(RandomStream* s, double a);
    int32_t (*fillGeometric)(RandomStream* s, double p);                    // 30
    int32_t (*fillHypergeometric)(RandomStream* s, int32_t population, int32_t successes, int32_t sample);
    int32_t (*fillLognormal)(RandomStream* s);
    int32_t (*fillNegBinomial)(RandomStream* s, double p, double n);
    int32_t (*fillNormal)(RandomStream* s);
    int32_t (*fillPoisson)(RandomStream* s, double mean);
    int32_t (*fillTable)(RandomStream* s, int32_t count, const double* p);
    int32_t (*fillT)(RandomStream* s, double df);
    int32_t (*fillTriangle)(RandomStream* s, double h);
    int32_t (*fillUniform)(RandomStream* s);
    int32_t (*fillWeibull)(RandomStream* s, double a, double b);            // 40
};
static_assert(sizeof(VariateOps) == 40 * sizeof(void*));

// Fills the stream's table of the 40 operations.
void rngInstallVariates(VariateOps* ops);
