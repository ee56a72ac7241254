// Dense matrices for the tests of the matrix kernels: a plain column-major store with
// the arithmetic and the decompositions the tests compare against. Every operation is
// compiled once, in the test-support library, on top of Eigen; this header includes no
// template machinery, so that a test file that uses it compiles quickly.
//
// A vector is a matrix of one column. Indices are 0-based; m(i, j) is row i, column j.
#pragma once
#include <cstdint>
#include <initializer_list>
#include <iosfwd>
#include <random>
#include <vector>

namespace ref {

class Matrix {
public:
    Matrix() = default;
    Matrix(int rows, int cols);  // zero-filled
    // A matrix written out row by row: Matrix(2, 2, {a, b, c, d}) is [a b; c d].
    Matrix(int rows, int cols, std::initializer_list<double> byRows);

    static Matrix zero(int rows, int cols) { return Matrix(rows, cols); }
    static Matrix identity(int n);
    static Matrix unit(int n, int k);  // the k-th column of the identity
    static Matrix column(const double* values, int n);
    static Matrix diagonalOf(std::initializer_list<double> values);

    int rows() const { return rows_; }
    int cols() const { return cols_; }
    int64_t size() const { return static_cast<int64_t>(rows_) * cols_; }
    double* data() { return values_.data(); }
    const double* data() const { return values_.data(); }

    double& operator()(int i, int j) { return values_[index(i, j)]; }
    double operator()(int i, int j) const { return values_[index(i, j)]; }
    // Element i of a vector.
    double& operator[](int i) { return values_[static_cast<size_t>(i)]; }
    double operator[](int i) const { return values_[static_cast<size_t>(i)]; }

    Matrix transpose() const;
    Matrix col(int j) const;
    Matrix row(int i) const;
    void setCol(int j, const Matrix& column);
    void setRow(int i, const Matrix& row);
    Matrix block(int row, int col, int rows, int cols) const;
    void setBlock(int row, int col, const Matrix& block);
    // The rows and columns named, in that order: m(rows[a], cols[b]) at (a, b).
    Matrix select(const std::vector<int>& rows, const std::vector<int>& cols) const;
    void setSelection(const std::vector<int>& rows, const std::vector<int>& cols, const Matrix& values);
    Matrix diagonal() const;          // as a vector
    Matrix lowerTriangle() const;     // zero above the diagonal
    Matrix inverse() const;           // by an LU decomposition with partial pivoting

    double norm() const;              // Frobenius norm
    double squaredNorm() const;
    double sum() const;
    double trace() const;
    double dot(const Matrix& other) const;   // vectors
    double maxAbs() const;                   // largest absolute element
    double absSum() const;                   // sum of the absolute elements
    int argMax() const;                      // position of the largest element of a vector

    friend bool operator==(const Matrix& a, const Matrix& b);

private:
    size_t index(int i, int j) const { return static_cast<size_t>(j) * rows_ + i; }
    int rows_ = 0;
    int cols_ = 0;
    std::vector<double> values_;
};

using Vector = Matrix;

Matrix operator+(const Matrix& a, const Matrix& b);
Matrix operator-(const Matrix& a, const Matrix& b);
Matrix operator-(const Matrix& a);
Matrix operator*(const Matrix& a, const Matrix& b);
Matrix operator*(double s, const Matrix& a);
Matrix operator*(const Matrix& a, double s);
Matrix operator/(const Matrix& a, double s);
std::ostream& operator<<(std::ostream& out, const Matrix& m);

// The eigen-decomposition of a symmetric matrix: eigenvalues in descending order, the
// unit eigenvector of values[k] in column k of vectors.
struct SymmetricEigen {
    Vector values;
    Matrix vectors;
};
SymmetricEigen symmetricEigen(const Matrix& m);

// The lower Cholesky factor L of a positive definite matrix, m = L L'.
Matrix choleskyLower(const Matrix& m);

// The orthogonal factor Q of the Householder QR decomposition of a square matrix.
Matrix householderQ(const Matrix& m);

// A column-pivoted Householder QR decomposition m P = Q R: echelon = R P', and pivots
// lists the columns of m in the order the decomposition took them.
struct PivotedQR {
    Matrix echelon;
    std::vector<int> pivots;
};
PivotedQR pivotedQR(const Matrix& m);

// x' M^-1 x of a symmetric positive definite M, by a pivoted LDL' decomposition.
double inverseQuadraticForm(const Matrix& m, const Vector& x);

// The log density at x of the multivariate normal with this mean and positive
// definite covariance: -(n log(2 pi) + log det covariance + r' covariance^-1 r) / 2,
// r = x - mean, by Eigen's Cholesky decomposition.
double multivariateNormalLogDensity(const Matrix& covariance, const Vector& mean, const Vector& x);

// log |det m| of a square matrix, by an LU decomposition with partial pivoting.
double logDeterminant(const Matrix& m);

// Random matrices: elements uniform on (-1, 1), drawn row by row.
Matrix randomMatrix(int rows, int cols, std::mt19937_64& generator);
// A well-conditioned symmetric positive definite matrix: B B' + n I.
Matrix randomPositiveDefinite(int n, std::mt19937_64& generator);
// (B + B') / 2 of a random B.
Matrix randomSymmetric(int n, std::mt19937_64& generator);
// A random orthogonal matrix: the Q of a random one.
Matrix randomOrthogonal(int n, std::mt19937_64& generator);
// Q diag(values) Q', symmetrized, with a random orthogonal Q.
Matrix withEigenvalues(const Vector& values, std::mt19937_64& generator);

// Packed storage: the lower triangle row by row.
std::vector<double> packLower(const Matrix& m);
Matrix unpackSymmetric(const std::vector<double>& packed, int n);
Matrix unpackLower(const std::vector<double>& packed, int n);
// Dense row-major storage.
std::vector<double> rowMajor(const Matrix& m);
Matrix fromRowMajor(const std::vector<double>& values, int rows, int cols);

}  // namespace ref
