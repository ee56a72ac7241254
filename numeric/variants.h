// Both builds of the numeric functions that exist in two processor variants (see
// common/processor_variants.h). The stubs in the folder's interface choose between them;
// tests call the builds directly to compare them.
#pragma once
#include "common/processor_variants.h"
#include "host/kernel.h"

// One list serves both builds, so a signature changed here changes in generic and full together,
// and each definition must follow it. A definition with other parameters would be a new overload
// in its namespace, and the declared function would stay undefined at link time. Each line but the
// last ends in a backslash, and a // comment inside the list would swallow the declarations after
// it, because lines are joined before comments are removed.
#define NUM_VARIANT_FUNCTIONS                           \
    double numSum(const double* x, int n);                                                           \
    void numScale(double* dst, const double* src, int n, double a);                                  \
    void numSweep(double* A, int k, int n, char* flags, double* work, double tol);                   \
    double numQuadraticForm(const double* x, const double* A, int n, int stride);                    \
    void numTriangularTimesMatrix(const double* L, const double* X, double* R, int n, int m);        \
    double numSymmetricProductElement(const double* rowA, int i, const double* rowB, int j, int n);  \
    double numRidgeForPositiveDefinite(Pool* pool, double* A, int n, double start);                  \
    void numTridiagonalize(int n, double* A, double* work);                                          \
    int numTridiagonalInverseIteration(int n, int m, const double* tridiagonal, const double* values, \
                                       const int* tags, double* vectors, double* work);              \
    int numEigenvectorClusters(int n, int m, const double* tridiagonal, const double* values,        \
                               double* vectors, double* work);                                       \
    int numCanonicalRowBasis(int k, int n, const int* members, int* pivots, double tolerance,        \
                             double* vectors, double* norms, double* initialNorms,                   \
                             double* accumulator);                                                   \
    void numEigenvectorSigns(int n, int m, double* vectors);

namespace generic {
// numSum adds in blocks of 8 values in generic and 16 in full, so a test comparing the two must
// allow for different rounding.
NUM_VARIANT_FUNCTIONS
}
namespace full {
NUM_VARIANT_FUNCTIONS
}
#undef NUM_VARIANT_FUNCTIONS
