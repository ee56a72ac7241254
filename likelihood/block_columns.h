// The columns of the row kernel's blocks (likelihood/block_kernel.h) as the kernel reads
// them: where each column of a block sits in the worker's workspace.
//
// Storage convention: a region of block columns is the worker's workspace's
// (ThreadWorkspace::blockColumns, blockColumnBytes bytes from a cache line's start, made
// once per fit for the fit's models, likBlockColumnBytes). For each pass's plan the
// region is laid out for the plan's shape (likLayBlockColumns, likelihood/block_columns.cpp):
// its head holds the LikBlockColumns record, then its columns follow one after the other,
// each from a cache line's start: first those every pass reads, then those of a pass's
// kind (a Hessian pass's, a category code's). A column holds LIK_BLOCK_ROWS values, a
// table holds one column per component, design column, category or predictor of the
// shape. Nothing of a block survives the block but what the kernel sums of it.
#pragma once
#include <cstdint>

#include "likelihood/block_kernel.h"

// A table of columns of a block, one after the other: column j at first + j LIK_BLOCK_ROWS.
struct LikColumnTable {
    double* first = nullptr;
    double* operator[](int64_t j) const { return first + j * LIK_BLOCK_ROWS; }
};

// The columns of a block, in the worker's workspace (likLayBlockColumns): each of
// LIK_BLOCK_ROWS values, a table of them per component, design column, category or
// predictor as the plan's shape has them.
struct LikBlockColumns {
    double* y;
    double* w;
    double* nu;
    double* n;
    double* eta;
    double* mu;
    double* slope;
    double* curve;  // d2mu/deta2, a Hessian pass's
    uint8_t* irregular;
    uint8_t* failed;  // a density pass's: the rows a grid value leaves to the caller
    LikColumnTable x;
    // The rows' log constants, the plan's that its rows hold.
    LikColumnTable constant;
    // The predictor of each component whose predictor is the same in every row
    // (levelPredictor), or the mean of a component without parameters, filled once per
    // run.
    LikColumnTable level;
    LikColumnTable logDensity;
    LikColumnTable d1;
    LikColumnTable dPhi;
    // The mixture sum: the relative weights r_k = E(lambda_k - lambda_max), s (the sum of
    // the others') and l.
    LikColumnTable relative;
    double* others;
    double* logLik;
    // A Hessian pass's: per component the second derivatives of log f (by eta twice, by
    // eta and phi, by phi twice) and the posteriors; a pair of groups' weights and their
    // products with a design column; per parameter its score column, a logit's two
    // (likelihood/block_hessian.cpp).
    LikColumnTable d2;
    LikColumnTable dEtaPhi;
    LikColumnTable dPhiPhi;
    LikColumnTable post;
    // An augmentation pass's: each component's predictors eta_k and means mu_k (a density
    // pass's: the means).
    LikColumnTable componentEta;
    LikColumnTable componentMean;
    // A density pass's: each component's weights of its density in the rows' sums, nu
    // e^(lg pi_k) in the mixture's and nu pi_k in its own share's.
    LikColumnTable mixtureWeight;
    LikColumnTable shareWeight;
    double* weight;
    double* product;
    LikColumnTable score;
    // Each row's mixing: pi_k, with covariates lambda_k (lg pi_k, then lg pi_k + log f_k),
    // of two components 1 / pi_k, J = dpi_0/deta and h'' = d2pi_0/deta2; the row's known
    // component (-1: the mixture decides).
    LikColumnTable prior;
    LikColumnTable lambda;
    LikColumnTable inverse;  // 2 columns
    double* jacobian;
    double* second;
    int32_t* known;
    // A category code's: the rows' m counts and their total, a component's predictors
    // and each predictor's derivative of its component's log density; its category
    // case's own columns.
    LikColumnTable counts;
    double* coefficient;
    LikColumnTable dPrior;  // the binomial cluster's, 2 columns
    // The multinomial cluster's: rho, and per category its lg'-terms (LikCategoryColumns).
    double* clusterRho;
    LikColumnTable clusterBase;
    LikColumnTable clusterSelf;
    LikColumnTable categoryEta;
    LikColumnTable dEta;
    LikCategoryScratch category;
};
