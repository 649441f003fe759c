#include "standin/functions/optimizer/plateau.h"

#include <algorithm>
#include <cmath>

#include "standin/functions/optimizer/start_design.h"

namespace wd::optim::detail {

namespace {

// Points of the scan along a plateau of one variable, its ends included.
constexpr int kScanPoints = 16;
// Golden-section steps along each variable around the scan's best point.
constexpr int kRefineSteps = 12;

class PlateauScan {
public:
    PlateauScan(Evaluator& ev, const Space& sp, const LocalResult& at) : ev_(ev), sp_(sp), at_(at) {
        for (size_t j = 0; j < sp.n; ++j) {
            if (!(sp.zhi[j] > sp.zlo[j])) continue;
            if (at.flat.size() == sp.n && at.flat[j]) {
                flat_.push_back(j);
            } else {
                // One small step off the plateau: small enough to see the
                // slope there rather than the curvature beyond it, large
                // enough for the change to stand above rounding.
                const double typical = std::max(std::fabs(sp.c[j] + sp.d[j] * at.z[j]), std::min(1.0, sp.d[j]));
                other_.push_back(j);
                step_.push_back(std::sqrt(kEps) * typical / sp.d[j]);
            }
        }
        // The plateau's extent along each of its variables: as far as the
        // bounds and the rows allow, within the search box.
        for (size_t j : flat_) {
            Vec e(sp.n, 0.0);
            e[j] = 1.0;
            const double up = std::min(max_feasible_step(sp, at.z, e), std::max(0.0, 1.0 - at.z[j]));
            e[j] = -1.0;
            const double down = std::min(max_feasible_step(sp, at.z, e), std::max(0.0, at.z[j]));
            lo_.push_back(at.z[j] - down);
            hi_.push_back(at.z[j] + up);
        }
    }

    // Nothing to scan: no plateau, or no variable to leave it along (the
    // start design covers a region where the objective is flat throughout).
    bool empty() const { return flat_.empty() || other_.empty(); }

    // Evaluates the plateau at the fractions t of its extent (one per flat
    // variable) and the probes off it there; returns the steepest slope
    // seen off the plateau at that point (its value lower where the
    // objective falls faster).
    double visit(const Vec& t) {
        Vec raw = at_.z;
        for (size_t k = 0; k < flat_.size(); ++k) raw[flat_[k]] = lo_[k] + t[k] * (hi_[k] - lo_[k]);
        const Vec p = project(sp_, raw, at_.z);
        const double fp = ev_(p);
        consider(p, fp);
        if (!same_value(fp, at_.f)) return fp < at_.f ? -kInf : kInf;
        double steepest = kInf;
        for (size_t k = 0; k < other_.size(); ++k) {
            for (double side : {-1.0, 1.0}) {
                Vec q = p;
                q[other_[k]] += side * step_[k];
                if (q[other_[k]] < sp_.zlo[other_[k]] || q[other_[k]] > sp_.zhi[other_[k]] ||
                    sp_.row_violation(q) > kFeasTol)
                    continue;
                const double fq = ev_(q);
                consider(q, fq);
                steepest = std::min(steepest, (fq - fp) / step_[k]);
            }
        }
        return steepest;
    }

    size_t dimensions() const { return flat_.size(); }
    const PlateauExit& exit() const { return exit_; }

private:
    // The lowest point seen that lies below the plateau.
    void consider(const Vec& z, double f) {
        if (f < at_.f && !same_value(f, at_.f) && f < exit_.f) exit_ = {true, z, f};
    }

    Evaluator& ev_;
    const Space& sp_;
    const LocalResult& at_;
    std::vector<size_t> flat_, other_;
    Vec step_, lo_, hi_;
    PlateauExit exit_;
};

// Points of the scan over a plateau of k variables: a grid with its ends
// included, m points along each variable (16, 6 and 4 for up to three
// variables), or a Halton set of 16 k points beyond; and their spacing.
Mat scan_points(size_t k, double& spacing) {
    if (k > 3) {
        spacing = 1.0 / std::pow(16.0 * static_cast<double>(k), 1.0 / static_cast<double>(k));
        return design_points(k, kScanPoints * static_cast<int>(k));
    }
    const int per[] = {0, kScanPoints, 6, 4};
    spacing = 1.0 / (per[k] - 1);
    return grid_points(k, per[k], true);
}

}  // namespace

PlateauExit find_plateau_exit(Evaluator& ev, const Space& sp, const LocalResult& at) {
    PlateauScan scan(ev, sp, at);
    if (scan.empty()) return {};
    double spacing = 1.0;
    const Mat points = scan_points(scan.dimensions(), spacing);
    Vec t_best;
    double best = kInf;
    for (const Vec& t : points) {
        const double slope = scan.visit(t);
        if (t_best.empty() || slope < best) {
            best = slope;
            t_best = t;
        }
    }
    if (scan.exit().found) return scan.exit();

    // Nowhere along the scan does the objective fall off the plateau: look
    // more closely where it rises least, by golden-section searches along
    // each of the plateau's variables in turn, within a spacing of the scan.
    const double golden = 0.5 * (3.0 - std::sqrt(5.0));
    for (int sweep = 0; sweep < (scan.dimensions() > 1 ? 2 : 1); ++sweep) {
        for (size_t j = 0; j < scan.dimensions(); ++j) {
            double a = std::max(0.0, t_best[j] - spacing), b = std::min(1.0, t_best[j] + spacing);
            Vec tc = t_best, td = t_best;
            tc[j] = a + golden * (b - a);
            td[j] = b - golden * (b - a);
            double sc = scan.visit(tc), sd = scan.visit(td);
            for (int i = 0; i < kRefineSteps && !scan.exit().found; ++i) {
                if (sc <= sd) {
                    b = td[j];
                    td = tc;
                    sd = sc;
                    tc[j] = a + golden * (b - a);
                    sc = scan.visit(tc);
                } else {
                    a = tc[j];
                    tc = td;
                    sc = sd;
                    td[j] = b - golden * (b - a);
                    sd = scan.visit(td);
                }
            }
            if (scan.exit().found) return scan.exit();
            if (std::min(sc, sd) < best) {
                best = std::min(sc, sd);
                t_best = sc <= sd ? tc : td;
            }
        }
    }
    return scan.exit();
}

}  // namespace wd::optim::detail
