#include "standin/functions/optimizer/plateau.h"

#include <algorithm>
#include <cmath>

#include "standin/functions/optimizer/start_design.h"

namespace wd::optim::detail {

namespace {

// Points of the scan along a plateau of one variable, its ends included.
constexpr int kScanPoints = 16;
// Golden-section steps around the steepest point of the scan.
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

    bool empty() const { return flat_.empty(); }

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

}  // namespace

PlateauExit find_plateau_exit(Evaluator& ev, const Space& sp, const LocalResult& at) {
    PlateauScan scan(ev, sp, at);
    if (scan.empty()) return {};
    if (scan.dimensions() > 1) {
        for (const Vec& t : design_points(scan.dimensions(), kScanPoints * static_cast<int>(scan.dimensions())))
            scan.visit(t);
        return scan.exit();
    }
    std::vector<double> slope(kScanPoints);
    for (int k = 0; k < kScanPoints; ++k) slope[k] = scan.visit({static_cast<double>(k) / (kScanPoints - 1)});
    if (scan.exit().found) return scan.exit();

    // Nowhere along the scan does the objective fall off the plateau: look
    // more closely where it rises least, between that point's neighbours.
    const int k = static_cast<int>(std::min_element(slope.begin(), slope.end()) - slope.begin());
    double a = static_cast<double>(std::max(0, k - 1)) / (kScanPoints - 1);
    double b = static_cast<double>(std::min(kScanPoints - 1, k + 1)) / (kScanPoints - 1);
    const double golden = 0.5 * (3.0 - std::sqrt(5.0));
    double c = a + golden * (b - a), d = b - golden * (b - a);
    double sc = scan.visit({c}), sd = scan.visit({d});
    for (int i = 0; i < kRefineSteps && !scan.exit().found; ++i) {
        if (sc <= sd) {
            b = d;
            d = c;
            sd = sc;
            c = a + golden * (b - a);
            sc = scan.visit({c});
        } else {
            a = c;
            c = d;
            sc = sd;
            d = b - golden * (b - a);
            sd = scan.visit({d});
        }
    }
    return scan.exit();
}

}  // namespace wd::optim::detail
