// What the command says of the rows a fit leaves out beside the tables, which count only
// the observations used: those of a weight of 0 or less or a frequency below 1, and those
// whose response lies outside a model's distribution support, with the support in the
// user's terms.
#pragma once
#include <string>
#include <vector>

#include "minihost/cli/request.h"

struct DataSource;

namespace cli {

// The support of the statement's distribution (distSupport, and its truncation bounds
// where they apply) for a response named y, and a trials variable n when there is one;
// empty for a distribution that takes every value.
std::string supportText(const ModelStatement& m, const std::string& y, const std::string& n);

// A NOTE for the rows of the data source that the request's weight (0 or less) or
// frequency (below 1) leaves out.
void noteDroppedRows(const FitRequest& request, DataSource* source);

// A WARNING for each model that the data summary left rows out of for a response outside
// its support (dropped[i]: the rows of models[i]), with the support and, for events out
// of trials given without their trials, the fix. Under the rule that keeps a row inside
// any statement's support, a point mass's rows are left out only when every other
// statement's are too: said for those.
void warnSupportDrops(const FitRequest& request, const std::vector<const ModelStatement*>& models,
                      const std::vector<double>& dropped, DataSource* source);

}  // namespace cli
