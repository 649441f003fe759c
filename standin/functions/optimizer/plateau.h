// The way off a plateau. A local search can end where the objective does not
// depend on some variables at all (a plateau, such as a face of the box on
// which one term of the objective vanishes: there the other term's
// parameters no longer matter). Such a point may be a local minimum while
// the objective falls off the plateau elsewhere along it: the search saw no
// gradient along the plateau to lead it there, and the plateau's ends are
// often minima of their own.
#pragma once

#include "standin/functions/optimizer/dense.h"
#include "standin/functions/optimizer/search_space.h"
#include "standin/functions/optimizer/sqp.h"

namespace wd::optim::detail {

struct PlateauExit {
    bool found = false;
    Vec z;  // a feasible point below the plateau, to start a search from
    double f = kInf;
};

// Scans the plateau through the end point of a search (the variables
// flagged flat there, the others held) for the place where the objective
// falls off it most steeply: points spread evenly along it, each probed one
// small step off the plateau along every other variable, then a
// golden-section search around the steepest point where no probe fell. The
// exit is the lowest probe below the plateau, or a point of the scan below
// it; none when the objective rises off the plateau all along it.
PlateauExit find_plateau_exit(Evaluator& ev, const Space& sp, const LocalResult& at);

}  // namespace wd::optim::detail
