// The fits of denoising runs held against their global minimum: the table
// of minima of the optimiser as the denoiser uses it. Each row is a run of
// wavedenoise with six levels on a 128 x 128 image (the padded 130 x 130
// planes are sampled whole, so the fits do not depend on the host's
// generator): flat grey with pure noise of sigma 5 to 40, three seeds each,
// and the natural-image crops of fixtures/crops with noise of sigma 10 and
// 25. Every level's fit must end within 1e-9 relative of the global minimum
// found without the optimiser (tests/rayleigh_reference.h) and of the value
// the earlier, more thorough search (about 145 evaluations a fit, commit
// 952fe58) reached on the same level. The cheaper search that followed it
// ended on the corner (s1/0.9, 1) of flat noise at sigma 5 (seed 2, level 6)
// and 25 (seed 1, level 2) and of the gravel crop at sigma 10 (level 4).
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
        fit.s1 = held.at(1)->real_data()[0];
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
    double earlier[6];       // the earlier search's minimum, level by level
    int earlier_missed = 0;  // the level where it ended above the global minimum
};

void PrintTo(const Scene& s, std::ostream* os) { *os << s.image << " sigma " << s.sigma << " seed " << s.seed; }

// The values were taken with the fmincon of commit 952fe58 on the exchange
// files of these runs (bench/fit_table.py --only scenes). It ended on the
// corner (s1/0.9, 1) of flat noise at sigma 5 (seed 2, level 6), 18.2 above
// the minimum, and of the gravel crop at sigma 10 (level 4), 2.4 above.
const Scene kScenes[] = {
    {"flat",
     5,
     1,
     {-9106.469183505, -10680.0948210882, -15058.9809151181, -13436.6607490857, -10326.2472283365, -7337.76546386496}},
    {"flat",
     5,
     2,
     {-6923.99582474615, -12176.0882360626, -11311.8394487649, -9642.68658425225, -11917.199485621, -5442.05764348834},
     6},
    {"flat",
     5,
     3,
     {-6661.84234928403, -9524.02132056358, -14829.1936995679, -14159.2157994875, -12558.3727566026,
      -4246.32068130634}},
    {"flat",
     10,
     1,
     {-9159.37716192232, -12689.7361391503, -14164.0278658075, -11876.0522812791, -18493.6343492153,
      -11537.0585102403}},
    {"flat",
     10,
     2,
     {-7658.10090339871, -14320.7439756474, -12496.9085112879, -13150.0914391011, -9270.50113548644,
      -9933.20897486211}},
    {"flat",
     10,
     3,
     {-8968.7950130308, -16045.9311899229, -15584.0561334911, -12837.5106441979, -6467.85958602083, -6241.60333935026}},
    {"flat",
     15,
     1,
     {-8791.66211048296, -18590.937992529, -14214.5995884756, -10643.8376687387, -8744.33030301849, -7614.70299325761}},
    {"flat",
     15,
     2,
     {-10551.534978794, -11228.598816284, -11731.3594440858, -7075.90581633377, -6993.26366927348, -4055.66350868889}},
    {"flat",
     15,
     3,
     {-8894.43018609523, -11189.1485155385, -14837.8192447908, -9999.42849172867, -8399.23820712111, -4225.9625662031}},
    {"flat",
     20,
     1,
     {-10705.6450650431, -14049.3733640742, -16754.7688142251, -18337.9987682124, -12269.0692795797,
      -9712.34888742122}},
    {"flat",
     20,
     2,
     {-10496.8828272596, -16065.6322783103, -20676.4414809128, -15701.3058566728, -14052.0542735555,
      -11168.7193966683}},
    {"flat",
     20,
     3,
     {-8631.56289169677, -16055.881516721, -13052.2527592068, -17651.700341949, -9473.67512651921, -6412.77016740215}},
    {"flat",
     25,
     1,
     {-10187.5548017273, -10954.7438533044, -12099.3355994366, -7209.42328141401, -7776.73507187279, 4122.86774951146}},
    {"flat",
     25,
     2,
     {-9401.14570972373, -13632.0477924069, -14066.8346362365, -12910.3372450042, -10737.4228057363,
      -3798.98875808358}},
    {"flat",
     25,
     3,
     {-10581.8858581795, -12807.7545440822, -16690.7220546993, -16963.3271099291, -13569.1209775649,
      -6046.83898140533}},
    {"flat",
     30,
     1,
     {-12984.9528035476, -11421.5900778369, -15850.8844552706, -11641.5495785749, -10715.5988046887,
      -5572.94427882552}},
    {"flat",
     30,
     2,
     {-10892.2877335862, -10384.7217650689, -15524.6309307594, -13269.1550067366, -11954.7932409694,
      -8000.84889857408}},
    {"flat",
     30,
     3,
     {-9353.22702664246, -12200.8139669038, -16149.5605779432, -17327.9673565839, -13749.8942231265,
      -6220.54655952728}},
    {"flat",
     35,
     1,
     {-12787.8279881241, -12821.5278254517, -15107.5439523717, -11053.3849705742, -8068.52488676951, -2540.9392987818}},
    {"flat",
     35,
     2,
     {-10766.5743254631, -13765.421878174, -13219.0209403106, -14603.6937149463, -10637.0403839088, -8587.02819597284}},
    {"flat",
     35,
     3,
     {-8715.83190774726, -11640.8858890544, -10826.9091550579, -13382.7721262899, -4970.6722791344, 615.187961186527}},
    {"flat",
     40,
     1,
     {-9714.96806019347, -12330.9428986379, -12280.7281814592, -12737.7164736011, -9505.07341246314,
      -7748.38615933077}},
    {"flat",
     40,
     2,
     {-8617.67022746442, -16895.7295439509, -12762.3902789805, -22381.9843784581, -19655.922035418, -12994.008852966}},
    {"flat",
     40,
     3,
     {-9255.24723571206, -12638.1172486047, -9307.75928764034, -13476.506735949, -11004.5491962807, 2039.31090718842}},
    {"camera",
     10,
     10,
     {-19517.0818486948, -18217.5855799245, -10631.8598387382, -6257.34482384687, -2745.8150201945, -729.806535931965}},
    {"camera",
     25,
     25,
     {-11110.2768945309, -16780.3139061536, -11455.2367677907, -6984.85531405171, -3567.87305030842, -734.94482633308}},
    {"astronaut",
     10,
     10,
     {-16756.6127563864, -15532.7114720475, -10164.2715862815, -6041.13214085632, -5414.16698155093,
      -5952.44642534996}},
    {"astronaut",
     25,
     25,
     {-11578.2402452212, -16508.6343291671, -10854.768689471, -5553.86316031545, -5251.83663092607, -5934.60859097928}},
    {"coins",
     10,
     10,
     {-19715.9275500158, -25070.9864102672, -20019.648553664, -8930.53518262203, -2212.85862268831, -3682.73358582135}},
    {"coins",
     25,
     25,
     {-14511.921679003, -20386.2859201197, -17760.953922695, -8666.60285095611, -2287.14435510997, -3680.75958332401}},
    {"gravel",
     10,
     10,
     {-10551.325359584, -7940.51940996573, -6743.81743411802, -7957.0962227697, -4813.09745056073, -5245.39127235577},
     4},
    {"gravel",
     25,
     25,
     {-11883.11156679, -9256.90130645974, -6386.62025945527, -7831.96648499941, -4015.69136423794, -5756.51143317491}},
    {"brick",
     10,
     10,
     {-11222.5055288224, -15694.2002045418, -14233.5564829357, -6509.5996998757, 1400.72829953306, -2506.46130337172}},
    {"brick",
     25,
     25,
     {-10934.5332119133, -12326.6884459501, -11158.9987050855, -5368.15858562151, -1002.49594956407, -3168.0965416196}},
};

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
        expect_at_the_minimum(fits[level], s.earlier[level], s.earlier_missed == static_cast<int>(level) + 1);
    }
}

INSTANTIATE_TEST_SUITE_P(Table, FitsOfDenoising, ::testing::ValuesIn(kScenes),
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
    const double f = r[1]->real_data()[0];

    std::vector<Array> sample;
    for (mxArray* a : load_mat_named("minimiza2.mat", {"vv", "s1"})) sample.push_back(hold(a));
    const std::vector<double> vv = values(sample.at(0).get());
    const double s1 = sample.at(1)->real_data()[0];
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
