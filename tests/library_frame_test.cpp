// The library as its host sees it: record, string resource, exports,
// constants, gateways and body conventions, with touint end to end.
#include <cmath>
#include <cstdio>
#include <memory>
#include <set>

#include "standin/runtime/services.h"
#include "test_support.h"

namespace wd::test {
namespace {

TEST(Record, ListsTheSevenFunctionsTwoGlobalsAndSevenInitializerPairs) {
    const mexLibraryRecord& r = library().record();
    EXPECT_EQ(r.version, 1);
    ASSERT_EQ(r.function_count, 7);
    // Rows are compared by index, so the order of the table is checked along with the names. The
    // counts are the largest a caller may pass or ask for, and the gateway quotes them in its
    // messages.
    struct Row {
        const char* name;
        int in, out;
    } expected[] = {{"wavedenoise", 2, 1}, {"rayfit", 2, 1},    {"maltrans2d", 4, 3}, {"invmaltrans2d", 5, 1},
                    {"lixo", 3, 2},        {"transfwav", 3, 3}, {"touint", 1, 1}};
    for (int i = 0; i < 7; ++i) {
        EXPECT_STREQ(r.functions[i].name, expected[i].name);
        EXPECT_EQ(r.functions[i].max_inputs, expected[i].in) << expected[i].name;
        EXPECT_EQ(r.functions[i].max_outputs, expected[i].out) << expected[i].name;
        // This assertion ends the test on null because the next two lines read through the
        // pointer. A function without local functions still has a table, with count 0 and a null
        // list.
        ASSERT_NE(r.functions[i].local_functions, nullptr);
        EXPECT_EQ(r.functions[i].local_functions->count, 0);
        EXPECT_EQ(r.functions[i].local_functions->functions, nullptr);
    }
    ASSERT_EQ(r.global_count, 2);
    EXPECT_STREQ(r.globals[0].name, "DWT_Ext_Mode");
    EXPECT_STREQ(r.globals[1].name, "vv");
    EXPECT_EQ(r.path_count, 0);
    EXPECT_EQ(r.paths, nullptr);
    EXPECT_EQ(r.init_term_count, 7);
}

TEST(Record, MexLibraryReturnsTheSameRecordEveryTime) {
    DynamicLibrary again(library_file(), false);
    auto entry = reinterpret_cast<mexLibraryEntry>(again.symbol("mexLibrary"));
    ASSERT_NE(entry, nullptr);
    // Addresses are compared, not contents: two calls through a second handle must give the very
    // record that the first handle gave.
    EXPECT_EQ(entry(), entry());
    EXPECT_EQ(entry(), &library().record());
}

TEST(StringResource, Block7CarriesTheKindOfLibrary) {
    const StringResource s = library().strings();
    EXPECT_EQ(s.type, 6);
    EXPECT_EQ(s.block, 7);
    EXPECT_EQ(s.language, 1033);
    // A string block holds 16 consecutive ids starting at (block - 1) * 16, so block 7 covers 96
    // to 111. Ids without text are still present, as empty strings.
    ASSERT_EQ(s.strings.size(), 16u);
    for (auto& [id, text] : s.strings) {
        EXPECT_GE(id, 96);
        EXPECT_LE(id, 111);
        if (id == 100) EXPECT_EQ(text, "MATLAB R11 native");
        else if (id == 101) EXPECT_EQ(text, "not inlined");
        else EXPECT_EQ(text, "") << id;
    }
}

TEST(Exports, TheLibraryExportsMexLibraryAndNothingElseOfItsOwn) {
    // nm lists the dynamic symbols the library itself defines, leaving out those it imports. The
    // single quotes keep a path with spaces in one piece.
    const std::string cmd = "nm -D --defined-only '" + library_file().string() + "'";
    // pclose is the deleter, so the pipe is closed on every way out of the test.
    std::unique_ptr<FILE, int (*)(FILE*)> p(popen(cmd.c_str(), "r"), pclose);
    ASSERT_TRUE(p);
    std::set<std::string> names;
    char line[512];
    while (fgets(line, sizeof line, p.get())) {
        std::string l(line);
        // The name is what follows the last space of an nm line. Were there no space, npos + 1
        // wraps to 0 and the whole line would be kept, which then shows up in the comparison.
        const auto sp = l.find_last_of(' ');
        std::string name = l.substr(sp + 1);
        name.erase(name.find_last_not_of("\n") + 1);
        names.insert(name);
    }
    EXPECT_EQ(names, (std::set<std::string>{"mexLibrary"}));
}

const std::string touint_outputs_message =
    "Run-time Error: File: touint Line: 1 Column: 1 The function \"touint\" was called with more than the declared "
    "number of outputs (1).";
const std::string touint_inputs_message =
    "Run-time Error: File: touint Line: 1 Column: 1 The function \"touint\" was called with more than the declared "
    "number of inputs (1).";

TEST(Touint, ClampsThenConvertsToUint8) {
    // Each value probes one rule: -7 clamps to 0, 1000 to 255, 3.4 and 12.6 round to 3 and 13, NAN
    // becomes 0, and 254.5 rounds up to 255, which rounding halves to even would not give.
    Array x = row({-7, 0, 3.4, 12.6, 255, 1000, NAN, 254.5});
    Call c = call("touint", 1, {x.get()});
    ASSERT_TRUE(c.ok) << c.message;
    EXPECT_EQ(c[0]->cls, mxUINT8_CLASS);
    EXPECT_EQ(c[0]->shape, Shape(1, 8));
    EXPECT_EQ(values(c[0]), (std::vector<double>{0, 0, 3, 13, 255, 255, 0, 255}));
    EXPECT_EQ(values(x.get())[0], -7) << "the caller's array is never changed";
}

TEST(Touint, KeepsUint8ValuesEmptinessAndStackShape) {
    Array u = of_class(mxUINT8_CLASS, row({0, 17, 255}));
    Array empty = zeros({0, 0});
    Array stack = zeros({3, 2, 4});
    // Index 23 is the last of the 3 * 2 * 4 = 24 values, so the clamp to 255 checked below shows
    // that the conversion reaches the end of a stack and not just its first page.
    stack->re->data()[23] = 300;
    struct Case {
        const mxArray* in;
        Shape shape;
    } cases[] = {{u.get(), Shape(1, 3)}, {empty.get(), Shape(0, 0)}, {stack.get(), Shape({3, 2, 4})}};
    for (const Case& k : cases) {
        Call c = call("touint", 1, {k.in});
        ASSERT_TRUE(c.ok) << c.message;
        EXPECT_EQ(c[0]->cls, mxUINT8_CLASS);
        EXPECT_EQ(c[0]->shape, k.shape);
    }
    EXPECT_EQ(values(call("touint", 1, {u.get()})[0]), (std::vector<double>{0, 17, 255}));
    EXPECT_EQ(values(call("touint", 1, {stack.get()})[0])[23], 255);
}

TEST(Gateway, CountMessagesOutputsFirstAndNothingRuns) {
    Array x = scalar(3);
    struct Case {
        int nlhs;
        int nrhs;
        // The third row exceeds both counts and expects the outputs message, which fixes the order
        // of the two checks.
        const std::string* message;
    } cases[] = {{2, 1, &touint_outputs_message}, {1, 2, &touint_inputs_message}, {2, 2, &touint_outputs_message}};
    for (const Case& k : cases) {
        // Loading creates the module constants, which are live arrays too. The library is
        // therefore fetched before the count is taken, or a first load here would look like a
        // leak.
        library();
        const std::size_t before = live_arrays();
        std::vector<const mxArray*> in(static_cast<std::size_t>(k.nrhs), x.get());
        Call c = call("touint", k.nlhs, in);
        EXPECT_FALSE(c.ok);
        EXPECT_EQ(c.message, *k.message);
        EXPECT_EQ(c.identifier, "wavedenoise:error");
        for (auto& o : c.out) EXPECT_EQ(o.get(), nullptr);
        EXPECT_EQ(live_arrays(), before);
    }
}

TEST(Gateway, EveryFunctionNamesItselfAndItsCountsInItsMessages) {
    const mexLibraryRecord& r = library().record();
    for (int i = 0; i < r.function_count; ++i) {
        const mexFunctionRow& f = r.functions[i];
        const std::string head = "Run-time Error: File: " + std::string(f.name) + " Line: 1 Column: 1 The function \"" +
                                 f.name + "\" was called with more than the declared number of ";
        Array x = scalar(1);
        std::vector<const mxArray*> too_many(static_cast<std::size_t>(f.max_inputs + 1), x.get());
        // No inputs are passed here, yet the outputs message is expected, so the count check must
        // come before any input is read.
        EXPECT_EQ(call(f.name, f.max_outputs + 1, {}).message,
                  head + "outputs (" + std::to_string(f.max_outputs) + ").");
        EXPECT_EQ(call(f.name, 1, too_many).message, head + "inputs (" + std::to_string(f.max_inputs) + ").");
    }
}

TEST(Gateway, AnAbsentInputIsUndefinedWhenRead) {
    library();
    const std::size_t before = live_arrays();
    // Too few inputs pass the count check, which refuses an excess alone. The error comes from the
    // body when it reads x, hence the different identifier.
    Call c = call("touint", 1, {});
    EXPECT_FALSE(c.ok);
    EXPECT_EQ(c.message, "Undefined function or variable 'x'.");
    EXPECT_EQ(c.identifier, "wavedenoise:undefinedVariable");
    EXPECT_EQ(live_arrays(), before);
}

TEST(Gateway, NoOutputsRequestedStillPlacesOutputOne) {
    Array x = row({1, 2});
    // A host may call with nlhs 0, as for a statement that assigns nothing, and still expects the
    // first result in slot 0.
    Call c = call("touint", 0, {x.get()});
    ASSERT_TRUE(c.ok);
    ASSERT_NE(c[0], nullptr);
    EXPECT_EQ(c[0]->cls, mxUINT8_CLASS);
}

// Captures the host's warnings.
struct WarningLog : HostServices {
    std::vector<std::string> messages;
    // Random numbers still come from the default services, so replacing the host changes nothing
    // but where warnings go.
    void uniform(double* out, std::size_t n) override { default_services().uniform(out, n); }
    void warning(const std::string&, const std::string& m) override { messages.push_back(m); }
};

TEST(Body, AnOutputAskedForAndNeverAssignedIsReportedOnlyWhenAskedFor) {
    WarningLog log;
    HostServices* previous = set_services(&log);
    Array x = zeros({20, 20});
    Array n0 = scalar(0);
    Array p = zeros({0, 0});
    // With one output requested the unassigned ch and cv go unmentioned. The same inputs with
    // three outputs give one warning for each, in output order, and the call still succeeds.
    Call one = call("maltrans2d", 1, {x.get(), p.get(), n0.get()});
    EXPECT_TRUE(one.ok) << one.message;
    EXPECT_TRUE(log.messages.empty());
    Call three = call("maltrans2d", 3, {x.get(), p.get(), n0.get()});
    // The previous services go back before the assertion below, which can leave the test early
    // while log, a local, is about to be destroyed.
    set_services(previous);
    EXPECT_TRUE(three.ok) << three.message;
    ASSERT_EQ(log.messages.size(), 2u);
    EXPECT_EQ(log.messages[0], "Output argument \"ch\" was not assigned during call to \"maltrans2d\".");
    EXPECT_EQ(log.messages[1], "Output argument \"cv\" was not assigned during call to \"maltrans2d\".");
    EXPECT_EQ(mxGetClassID(three[1]), mxUNKNOWN_CLASS);
}

}  // namespace
}  // namespace wd::test
