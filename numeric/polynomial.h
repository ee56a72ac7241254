// Horner evaluation of a polynomial whose coefficients run from the constant term up.
#pragma once
#include <cstddef>

inline double numPolynomial(const double* coefficients, std::size_t n, double x)
{
    double sum = coefficients[n - 1];
    for (std::size_t i = n - 1; i-- > 0;) sum = sum * x + coefficients[i];
    return sum;
}

template <std::size_t N>
inline double numPolynomial(const double (&coefficients)[N], double x)
{
    return numPolynomial(coefficients, N, x);
}
