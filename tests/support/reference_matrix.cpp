// The dense reference matrices: storage, arithmetic, packing and random matrices. Every
// operation maps the column-major store onto an Eigen matrix and lets Eigen compute.
#include "tests/support/reference_matrix.h"

#include <ostream>
#include <stdexcept>

#include "tests/support/eigen_view.h"

namespace ref {

namespace {

// Eigen checks shapes only by assertions, which a build with NDEBUG drops; throwing here makes a
// mismatch fail in any build.
void requireSameShape(const Matrix& a, const Matrix& b)
{
    if (a.rows() != b.rows() || a.cols() != b.cols()) throw std::invalid_argument("matrices of different shapes");
}

}  // namespace

// The zero fill is relied on: unit, diagonalOf and unpackLower write only their nonzero positions.
// The cast makes the product of the dimensions a size_t rather than an int.
Matrix::Matrix(int rows, int cols) : rows_(rows), cols_(cols), values_(static_cast<size_t>(rows) * cols, 0.0) {}

Matrix::Matrix(int rows, int cols, std::initializer_list<double> byRows) : Matrix(rows, cols)
{
    // The count must be checked first, because the loops below advance the iterator without
    // looking for the end of the list.
    if (static_cast<int64_t>(byRows.size()) != size()) throw std::invalid_argument("wrong number of elements");
    auto value = byRows.begin();
    // The list is read by rows although the store is by columns: {1, 2, 3, 4} in a 2 x 2 matrix
    // puts 2 at (0, 1), the third stored value.
    for (int i = 0; i < rows; ++i)
        for (int j = 0; j < cols; ++j) (*this)(i, j) = *value++;
}

Matrix Matrix::identity(int n) { return fromDense(Dense::Identity(n, n)); }

Matrix Matrix::unit(int n, int k)
{
    Matrix m(n, 1);
    m[k] = 1.0;
    return m;
}

Matrix Matrix::column(const double* values, int n)
{
    Matrix m(n, 1);
    for (int i = 0; i < n; ++i) m[i] = values[i];
    return m;
}

Matrix Matrix::diagonalOf(std::initializer_list<double> values)
{
    const int n = static_cast<int>(values.size());
    Matrix m(n, n);
    int i = 0;
    for (double v : values) m(i, i) = v, ++i;
    return m;
}

Matrix Matrix::transpose() const { return fromDense(view(*this).transpose()); }
Matrix Matrix::col(int j) const { return fromDense(view(*this).col(j)); }
Matrix Matrix::row(int i) const { return fromDense(view(*this).row(i)); }
// The argument must be a single column with as many rows as this matrix; setRow likewise needs a
// single row of full width.
void Matrix::setCol(int j, const Matrix& column) { view(*this).col(j) = view(column); }
void Matrix::setRow(int i, const Matrix& row) { view(*this).row(i) = view(row); }

Matrix Matrix::block(int row, int col, int rows, int cols) const
{
    return fromDense(view(*this).block(row, col, rows, cols));
}

void Matrix::setBlock(int row, int col, const Matrix& block)
{
    view(*this).block(row, col, block.rows(), block.cols()) = view(block);
}

// Indices are zero-based and may come in any order: rows {2, 0} with cols {1} give a 2 x 1 matrix
// of elements (2, 1) and (0, 1).
Matrix Matrix::select(const std::vector<int>& rows, const std::vector<int>& cols) const
{
    return fromDense(view(*this)(rows, cols));
}

void Matrix::setSelection(const std::vector<int>& rows, const std::vector<int>& cols, const Matrix& values)
{
    // The counterpart of select: values(i, j) goes to (rows[i], cols[j]), so values needs one row
    // per row index and one column per column index.
    view(*this)(rows, cols) = view(values);
}

Matrix Matrix::diagonal() const { return fromDense(view(*this).diagonal()); }
Matrix Matrix::lowerTriangle() const { return fromDense(view(*this).triangularView<Eigen::Lower>()); }

double Matrix::norm() const { return view(*this).norm(); }
double Matrix::squaredNorm() const { return view(*this).squaredNorm(); }
double Matrix::sum() const { return view(*this).sum(); }
double Matrix::trace() const { return view(*this).trace(); }
double Matrix::maxAbs() const { return view(*this).cwiseAbs().maxCoeff(); }
double Matrix::absSum() const { return view(*this).cwiseAbs().sum(); }

double Matrix::dot(const Matrix& other) const
{
    requireSameShape(*this, other);
    // Both operands are read as column vectors; only column 0 enters the product.
    return view(*this).col(0).dot(view(other).col(0));
}

int Matrix::argMax() const
{
    Eigen::Index position = 0;
    view(*this).col(0).maxCoeff(&position);
    return static_cast<int>(position);
}

bool operator==(const Matrix& a, const Matrix& b)
{
    // The shapes are compared as well, since a 2 x 3 and a 3 x 2 matrix can hold the same values.
    // Elements compare exactly, without tolerance, so a NaN makes a matrix unequal even to itself.
    return a.rows_ == b.rows_ && a.cols_ == b.cols_ && a.values_ == b.values_;
}

Matrix operator+(const Matrix& a, const Matrix& b)
{
    requireSameShape(a, b);
    return fromDense(view(a) + view(b));
}

Matrix operator-(const Matrix& a, const Matrix& b)
{
    requireSameShape(a, b);
    return fromDense(view(a) - view(b));
}

Matrix operator-(const Matrix& a) { return fromDense(-view(a)); }

Matrix operator*(const Matrix& a, const Matrix& b)
{
    if (a.cols() != b.rows()) throw std::invalid_argument("matrices of incompatible shapes");
    return fromDense(view(a) * view(b));
}

Matrix operator*(double s, const Matrix& a) { return fromDense(s * view(a)); }
Matrix operator*(const Matrix& a, double s) { return fromDense(view(a) * s); }
Matrix operator/(const Matrix& a, double s) { return fromDense(view(a) / s); }

// The leading newline puts the first row on a line of its own, so the columns stay aligned after
// any text already printed.
std::ostream& operator<<(std::ostream& out, const Matrix& m) { return out << '\n' << view(m); }


Matrix randomMatrix(int rows, int cols, std::mt19937_64& generator)
{
    std::uniform_real_distribution<double> unit(-1.0, 1.0);
    Matrix m(rows, cols);
    // Elements are drawn row by row, so this loop order decides which draw lands where; changing
    // it changes the matrices a given seed produces.
    for (int i = 0; i < rows; ++i)
        for (int j = 0; j < cols; ++j) m(i, j) = unit(generator);
    return m;
}

Matrix randomPositiveDefinite(int n, std::mt19937_64& generator)
{
    const Matrix b = randomMatrix(n, n, generator);
    // b b' has no negative eigenvalue and a trace of at most n * n, so the sum's eigenvalues lie
    // between n and n * n + n. The condition number is thus at most n + 1: for n = 4, eigenvalues
    // from 4 to 20 and a condition of at most 5.
    return fromDense(view(b) * view(b).transpose() + n * Dense::Identity(n, n));
}

Matrix randomSymmetric(int n, std::mt19937_64& generator)
{
    const Matrix b = randomMatrix(n, n, generator);
    return fromDense((view(b) + view(b).transpose()) * 0.5);
}

Matrix randomOrthogonal(int n, std::mt19937_64& generator) { return householderQ(randomMatrix(n, n, generator)); }

Matrix withEigenvalues(const Vector& values, std::mt19937_64& generator)
{
    const Matrix q = randomOrthogonal(values.rows(), generator);
    // Column i of q is the eigenvector of values[i]; the values may be negative, zero or repeated.
    const Dense m = view(q) * view(values).col(0).asDiagonal() * view(q).transpose();
    // Rounding can leave the triple product slightly asymmetric; averaging with the transpose
    // makes (i, j) and (j, i) equal to the last bit.
    return fromDense((m + m.transpose()) * 0.5);
}

// Rows of the lower triangle follow one another, so element (i, j) sits at i * (i + 1) / 2 + j,
// for example (2, 1) at 4. Elements above the diagonal are not read.
std::vector<double> packLower(const Matrix& m)
{
    std::vector<double> packed;
    for (int i = 0; i < m.rows(); ++i)
        for (int j = 0; j <= i; ++j) packed.push_back(m(i, j));
    return packed;
}

Matrix unpackSymmetric(const std::vector<double>& packed, int n)
{
    Matrix m(n, n);
    size_t k = 0;
    for (int i = 0; i < n; ++i) {
        // k runs on across rows in packLower's order, and each value is mirrored: packed[4] fills
        // both (2, 1) and (1, 2). packed must hold n * (n + 1) / 2 values.
        for (int j = 0; j <= i; ++j, ++k) m(i, j) = m(j, i) = packed[k];
    }
    return m;
}

// Unlike unpackSymmetric this leaves zeros above the diagonal, as a triangular factor needs.
Matrix unpackLower(const std::vector<double>& packed, int n)
{
    Matrix m(n, n);
    size_t k = 0;
    for (int i = 0; i < n; ++i) {
        for (int j = 0; j <= i; ++j, ++k) m(i, j) = packed[k];
    }
    return m;
}

std::vector<double> rowMajor(const Matrix& m)
{
    std::vector<double> values(static_cast<size_t>(m.size()));
    for (int i = 0; i < m.rows(); ++i)
        for (int j = 0; j < m.cols(); ++j) values[static_cast<size_t>(i) * m.cols() + j] = m(i, j);
    return values;
}

Matrix fromRowMajor(const std::vector<double>& values, int rows, int cols)
{
    Matrix m(rows, cols);
    // The inverse of rowMajor: in a 2 x 3 matrix element (1, 0) is read from position 3. values
    // must hold rows * cols numbers; the length is not checked here.
    for (int i = 0; i < rows; ++i)
        for (int j = 0; j < cols; ++j) m(i, j) = values[static_cast<size_t>(i) * cols + j];
    return m;
}

}  // namespace ref
