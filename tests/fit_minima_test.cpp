// The fits of denoising runs held against their global minimum: the table
// of minima of the optimiser as the denoiser uses it. Each row is a run of
// wavedenoise with six levels on a 128 x 128 image (the padded 130 x 130
// planes are sampled whole, so the fits do not depend on the host's
// generator): flat grey with pure noise of sigma 5 to 40, three seeds each,
// and the natural-image crops of fixtures/crops with noise of sigma 10 and
// 25. Every level's fit must end within 1e-9 relative of the global minimum
// found without the optimiser (tests/rayleigh_reference.h) and of the value
// the earlier, more thorough search (about 145 evaluations a fit, commit
// 952fe58) reached on the same level (kMisses: where a search ended on a
// corner instead).
// bench/fit_table.py makes the same rows for other builds (its group
// "scenes") and the wider table of bench/RESULTS.md.
#include <cmath>
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "standin/functions/host_functions.h"
#include "standin/runtime/matfile.h"
#include "standin/runtime/registry.h"
#include "test_support.h"
#include "tests/noisy_scenes.h"
#include "tests/rayleigh_reference.h"

namespace wd::test {
namespace {

namespace fs = std::filesystem;

constexpr double kTolerance = 1e-9;

// One fit of a denoising run: the exchange file it read and the point the
// host's fmincon returned.
struct LevelFit {
    std::vector<double> vv;
    double s1 = 0.0;
    std::vector<double> x;
    std::uint64_t evaluations = 0;
};

// Records every call of fmincon by name while it watches.
class FitRecorder : public CallObserver {
public:
    void before_call(std::string_view name, int, mxArray* const[]) override {
        if (name != "fmincon") return;
        LevelFit fit;
        std::vector<Array> held;
        for (mxArray* a : load_mat_named("minimiza2.mat", {"vv", "s1"})) held.push_back(hold(a));
        fit.vv = values(held.at(0).get());
        fit.s1 = held.at(1)->widened_real()[0];
        fit.evaluations = fmincon_evaluations();
        fits.push_back(std::move(fit));
    }
    void after_call(std::string_view name, int, mxArray* const plhs[], int, mxArray* const[]) override {
        if (name != "fmincon") return;
        fits.back().x = values(plhs[0]);
        fits.back().evaluations = fmincon_evaluations() - fits.back().evaluations;
    }
    std::vector<LevelFit> fits;
};

std::vector<LevelFit> fits_of_denoising(const GreyImage& img, int levels) {
    Array x = hold(create_double(Shape(img.rows, img.cols), img.values));
    Array n = scalar(levels);
    FitRecorder recorder;
    {
        CallObserverScope watching(&recorder);
        const Call y = call("wavedenoise", 1, {x.get(), n.get()});
        EXPECT_TRUE(y.ok) << y.message;
    }
    return recorder.fits;
}

// f within kTolerance relative of the smaller of the references; the
// exhaustive search never above the earlier one, which is within the
// tolerance of it but where it missed the minimum.
void expect_at_the_minimum(const LevelFit& fit, double earlier, bool earlier_missed) {
    ASSERT_EQ(fit.x.size(), 2u);
    const double f = rayfit_value(fit.vv, fit.s1, fit.x[0], fit.x[1]);
    const FitMinimum best = exhaustive_minimum(fit.vv, fit.s1);
    const double ref = std::min(best.f, earlier);
    EXPECT_LE(f - ref, kTolerance * std::fabs(ref))
        << "x = [" << fit.x[0] << " " << fit.x[1] << "], f = " << f << "; global minimum " << best.f << " at ["
        << best.x2 << " " << best.w << "], the earlier search " << earlier << " (" << fit.evaluations
        << " evaluations)";
    EXPECT_LE(best.f - earlier, kTolerance * std::fabs(earlier))
        << "the exhaustive search missed the earlier search's minimum " << earlier << ": " << best.f;
    if (earlier_missed) {
        EXPECT_GT(earlier - best.f, 1.0) << "the earlier search was known to miss this minimum";
    } else {
        EXPECT_LE(earlier - best.f, kTolerance * std::fabs(best.f))
            << "the earlier search's value " << earlier << " lies above the global minimum " << best.f
            << " (or the level's sample is no longer the one it was taken on: rerun bench/fit_table.py --only "
               "scenes with --compare for a build of 952fe58)";
    }
    EXPECT_GE(fit.x[0], -((-fit.s1) / 0.9) - 1e-12);
}

struct Scene {
    const char* image;  // "flat" or a crop of fixtures/crops
    int sigma;
    int seed;
    double earlier[6];  // the earlier search's minimum, level by level
};

void PrintTo(const Scene& s, std::ostream* os) { *os << s.image << " sigma " << s.sigma << " seed " << s.seed; }

// The values were taken with the fmincon of commit 952fe58 on the exchange
// files of these runs (bench/fit_table.py --only scenes).
const Scene kScenes[] = {
    {"flat", 5, 1, {-9106.4691835, -10680.0948211, -15058.9809151, -13436.6607491, -10326.2472283, -7337.76546386}},
    {"flat", 5, 2, {-6923.99582475, -12176.0882361, -11311.8394488, -9642.68658425, -11917.1994856, -5442.05764349}},
    {"flat", 5, 3, {-6661.84234928, -9524.02132056, -14829.1936996, -14159.2157995, -12558.3727566, -4246.32068131}},
    {"flat", 10, 1, {-9159.37716192, -12689.7361392, -14164.0278658, -11876.0522813, -18493.6343492, -11537.0585102}},
    {"flat", 10, 2, {-7658.1009034, -14320.7439756, -12496.9085113, -13150.0914391, -9270.50113549, -9933.20897486}},
    {"flat", 10, 3, {-8968.79501303, -16045.9311899, -15584.0561335, -12837.5106442, -6467.85958602, -6241.60333935}},
    {"flat", 15, 1, {-8791.66211048, -18590.9379925, -14214.5995885, -10643.8376687, -8744.33030302, -7614.70299326}},
    {"flat", 15, 2, {-10551.5349788, -11228.5988163, -11731.3594441, -7075.90581633, -6993.26366927, -4055.66350869}},
    {"flat", 15, 3, {-8894.4301861, -11189.1485155, -14837.8192448, -9999.42849173, -8399.23820712, -4225.9625662}},
    {"flat", 20, 1, {-10705.645065, -14049.3733641, -16754.7688142, -18337.9987682, -12269.0692796, -9712.34888742}},
    {"flat", 20, 2, {-10496.8828273, -16065.6322783, -20676.4414809, -15701.3058567, -14052.0542736, -11168.7193967}},
    {"flat", 20, 3, {-8631.5628917, -16055.8815167, -13052.2527592, -17651.7003419, -9473.67512652, -6412.7701674}},
    {"flat", 25, 1, {-10187.5548017, -10954.7438533, -12099.3355994, -7209.42328141, -7776.73507187, 4122.86774951}},
    {"flat", 25, 2, {-9401.14570972, -13632.0477924, -14066.8346362, -12910.337245, -10737.4228057, -3798.98875808}},
    {"flat", 25, 3, {-10581.8858582, -12807.7545441, -16690.7220547, -16963.3271099, -13569.1209776, -6046.83898141}},
    {"flat", 30, 1, {-12984.9528035, -11421.5900778, -15850.8844553, -11641.5495786, -10715.5988047, -5572.94427883}},
    {"flat", 30, 2, {-10892.2877336, -10384.7217651, -15524.6309308, -13269.1550067, -11954.793241, -8000.84889857}},
    {"flat", 30, 3, {-9353.22702664, -12200.8139669, -16149.5605779, -17327.9673566, -13749.8942231, -6220.54655953}},
    {"flat", 35, 1, {-12787.8279881, -12821.5278255, -15107.5439524, -11053.3849706, -8068.52488677, -2540.93929878}},
    {"flat", 35, 2, {-10766.5743255, -13765.4218782, -13219.0209403, -14603.6937149, -10637.0403839, -8587.02819597}},
    {"flat", 35, 3, {-8715.83190775, -11640.8858891, -10826.9091551, -13382.7721263, -4970.67227913, 615.187961187}},
    {"flat", 40, 1, {-9714.96806019, -12330.9428986, -12280.7281815, -12737.7164736, -9505.07341246, -7748.38615933}},
    {"flat", 40, 2, {-8617.67022746, -16895.729544, -12762.390279, -22381.9843785, -19655.9220354, -12994.008853}},
    {"flat", 40, 3, {-9255.24723571, -12638.1172486, -9307.75928764, -13476.5067359, -11004.5491963, 2039.31090719}},
    {"camera",
     10,
     10,
     {-19517.0818487, -18217.5855799, -10631.8598387, -6257.34482385, -2745.81502019, -729.806535932}},
    {"camera",
     25,
     25,
     {-11110.2768945, -16780.3139062, -11455.2367678, -6984.85531405, -3567.87305031, -734.944826333}},
    {"astronaut",
     10,
     10,
     {-16756.6127564, -15532.711472, -10164.2715863, -6041.13214086, -5414.16698155, -5952.44642535}},
    {"astronaut",
     25,
     25,
     {-11578.2402452, -16508.6343292, -10854.7686895, -5553.86316032, -5251.83663093, -5934.60859098}},
    {"coins", 10, 10, {-19715.92755, -25070.9864103, -20019.6485537, -8930.53518262, -2212.85862269, -3682.73358582}},
    {"coins", 25, 25, {-14511.921679, -20386.2859201, -17760.9539227, -8666.60285096, -2287.14435511, -3680.75958332}},
    {"gravel",
     10,
     10,
     {-10551.3253596, -7940.51940997, -6743.81743412, -7957.09622277, -4813.09745056, -5245.39127236}},
    {"gravel", 25, 25, {-11883.1115668, -9256.90130646, -6386.62025946, -7831.966485, -4015.69136424, -5756.51143317}},
    {"brick", 10, 10, {-11222.5055288, -15694.2002045, -14233.5564829, -6509.59969988, 1400.72829953, -2506.46130337}},
    {"brick", 25, 25, {-10934.5332119, -12326.688446, -11158.9987051, -5368.15858562, -1002.49594956, -3168.09654162}},
};

// The levels where a search ended on the corner (s1/0.9, 1) above the
// minimum: the cheaper search of e39fa82 on all three, 952fe58's on two
// (18.2 and 2.4 above it).
struct Miss {
    const char* image;
    int sigma, seed, level;
    bool earlier;  // 952fe58 missed it too
};
const Miss kMisses[] = {{"flat", 5, 2, 6, true}, {"flat", 25, 1, 2, false}, {"gravel", 10, 10, 4, true}};

bool missed_by_the_earlier_search(const Scene& s, int level) {
    for (const Miss& m : kMisses)
        if (std::string(m.image) == s.image && m.sigma == s.sigma && m.seed == s.seed && m.level == level)
            return m.earlier;
    return false;
}

// The rows to run: all of them; in the sanitizer build, whose cost is in
// the run-time's arithmetic, the rows of the misses and one natural image.
std::vector<Scene> table_rows() {
    std::vector<Scene> rows;
    for (const Scene& s : kScenes) {
#ifdef WD_FIT_TABLE_SHORT
        bool keep = std::string(s.image) == "camera" && s.sigma == 10;
        for (const Miss& m : kMisses)
            keep = keep || (std::string(m.image) == s.image && m.sigma == s.sigma && m.seed == s.seed);
        if (!keep) continue;
#endif
        rows.push_back(s);
    }
    return rows;
}

class FitsOfDenoising : public InScratchFolder, public ::testing::WithParamInterface<Scene> {};

TEST_P(FitsOfDenoising, EveryLevelEndsAtTheGlobalMinimum) {
    const Scene& s = GetParam();
    const std::string image = s.image;
    const GreyImage img = image == "flat"
                              ? flat_noise(128, s.sigma, static_cast<std::uint32_t>(1000 * s.sigma + s.seed))
                              : with_noise(read_pgm_file(fs::path(WD_FIXTURES) / "crops" / (image + ".pgm")), s.sigma,
                                           static_cast<std::uint32_t>(s.seed));
    ASSERT_FALSE(img.empty()) << image;
    const std::vector<LevelFit> fits = fits_of_denoising(img, 6);
    ASSERT_EQ(fits.size(), 6u);
    for (std::size_t level = 0; level < fits.size(); ++level) {
        SCOPED_TRACE("level " + std::to_string(level + 1));
        ASSERT_EQ(fits[level].vv.size(), 130u * 130u);  // the whole plane
        expect_at_the_minimum(fits[level], s.earlier[level],
                              missed_by_the_earlier_search(s, static_cast<int>(level) + 1));
    }
}

INSTANTIATE_TEST_SUITE_P(Table, FitsOfDenoising, ::testing::ValuesIn(table_rows()),
                         [](const ::testing::TestParamInfo<Scene>& p) {
                             return std::string(p.param.image) + "_sigma" + std::to_string(p.param.sigma) + "_seed" +
                                    std::to_string(p.param.seed);
                         });

// The level of a denoising run whose fit ended on the corner (s1/0.9, 1),
// 18 above the minimum, where a local search from x0 ends too: its exchange
// file and the arguments the library passed (fixtures/fit-corner), fitted by
// fmincon by name with the library's rayfit as the objective.
using FitCorner = InScratchFolder;

TEST_F(FitCorner, TheFitLeavesTheCornerForTheGlobalMinimum) {
    const fs::path fixture = fs::path(WD_FIXTURES) / "fit-corner";
    fs::copy_file(fixture / "minimiza2.mat", "minimiza2.mat");
    std::vector<Array> in;
    for (mxArray* a : load_mat_named(fixture / "in.mat", {"in1", "in2", "in3", "in4", "in5", "in6", "in7", "in8"}))
        in.push_back(hold(a));
    ASSERT_EQ(in.size(), 8u);
    std::vector<const mxArray*> args;
    for (const Array& a : in) args.push_back(a.get());
    const Call r = call("fmincon", 2, args);
    ASSERT_TRUE(r.ok) << r.message;
    const std::vector<double> x = values(r[0]);
    const double f = r[1]->widened_real()[0];

    std::vector<Array> sample;
    for (mxArray* a : load_mat_named("minimiza2.mat", {"vv", "s1"})) sample.push_back(hold(a));
    const std::vector<double> vv = values(sample.at(0).get());
    const double s1 = sample.at(1)->widened_real()[0];
    const double corner = rayfit_value(vv, s1, -((-s1) / 0.9), 1.0);
    const FitMinimum best = exhaustive_minimum(vv, s1);
    const double earlier = -18088.797372261095;  // commit 952fe58
    EXPECT_LT(best.f, corner - 17.0);
    EXPECT_LE(std::fabs(best.f - earlier), kTolerance * std::fabs(earlier));
    EXPECT_LE(f - best.f, kTolerance * std::fabs(best.f)) << "x = [" << x[0] << " " << x[1] << "], f = " << f;
    EXPECT_NEAR(x[0], 0.077764, 1e-5);
    EXPECT_NEAR(x[1], 0.989815, 1e-5);
}

}  // namespace
}  // namespace wd::test
