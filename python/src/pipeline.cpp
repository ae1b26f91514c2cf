// Pipeline: chains block processors (any objects with process(block) and optionally reset()).
#include "bind/kernel.hpp"

namespace {

// Holds only the list of stage objects. process and reset call the stages by method name, so any
// object with a process(block) method can serve as a stage.
struct PyPipeline {
    std::vector<vt::Ref> stages;  // fixed at construction; the same object may appear twice
};

constexpr const char* kPipelineDoc =
    "Dynamic processing pipeline that chains multiple processors.\n"
    "\n"
    "Each processor is any object with a process(block) method that takes a 2D float32 array of\n"
    "shape (samples, channels) and returns a 2D float32 array with the same number of samples.\n"
    "All processors must have compatible channel counts (output channels of stage N = input\n"
    "channels of stage N+1). An optional reset() method is called by Pipeline.reset().\n"
    "\n"
    "# Example\n"
    "\n"
    "```python\n"
    "import numpy as np\n"
    "import vantelis as vtl\n"
    "\n"
    "pipeline = vtl.Pipeline([vtl.CAR(8), vtl.SurfaceLaplacian.linear(8)])\n"
    "block = np.random.randn(1000, 8).astype(np.float32)\n"
    "output = pipeline.process(block)  # shape (1000, 8)\n"
    "```";

// An empty list is rejected here, so process always calls at least one stage.
PyPipeline make(std::vector<vt::Ref> processors) {
    if (processors.empty()) vt::raise_value_error("Pipeline requires at least one processor");
    return PyPipeline{std::move(processors)};
}

// Each stage gets a fresh C-ordered copy, so stages never alias each other's arrays or the input.
vt::NewArray<float> process(const PyPipeline& self, vt::F32Block input) {
    // The input's row count; every stage's output is checked against it.
    const std::size_t n = input.rows();
    vt::NewArray<float> current({n, input.cols()});
    // The input is copied once up front, so stage 0 also receives a fresh array and never the
    // caller's own.
    input.copy_to(current.data());
    for (std::size_t i = 0; i < self.stages.size(); ++i) {
        // The array moves out of current into block, which is what the stage receives; current is
        // refilled at the end of the iteration from that stage's output.
        vt::Ref block(current.release());
        vt::Ref output = vt::call_method(self.stages[i].get(), "process", block.get());
        // A null result means the call raised. Internal errors pass through unchanged; any other
        // error becomes a ValueError naming the stage, such as "Pipeline stage 1 failed: ..." for
        // the second stage.
        if (!output) {
            if (vt::internal_error_pending()) vt::pass_on_internal_error();
            vt::raise_value_error(vt::cat("Pipeline stage ", i, " failed: ", vt::take_error_text()));
        }
        std::optional<vt::F32Block> result;
        // result views output's data, so the copy into current below must happen while output is
        // still held in this iteration.
        try {
            // A conversion failure throws vt::PythonError, which is caught here and raised again
            // as a ValueError carrying the stage index.
            result.emplace(vt::From<vt::F32Block>::convert(output.get()));
        } catch (const vt::PythonError&) {
            vt::raise_value_error(
                vt::cat("Pipeline stage ", i, " did not return a 2D float32 array: ", vt::take_error_text()));
        }
        // Only the row count is fixed. The column count may change, so a stage can turn 8 channels
        // into 4, and the next stage then receives 4.
        if (result->rows() != n)
            vt::raise_value_error(
                vt::cat("Pipeline stage ", i, " changed sample count: expected ", n, ", got ", result->rows()));
        // Sized from this stage's own output columns, then filled by copy_to.
        current = vt::NewArray<float>({n, result->cols()});
        result->copy_to(current.data());
    }
    // After the last stage, current holds a copy of that stage's output, and this copy is what the
    // caller gets.
    return current;
}

// Each stage is tried in order, and a failing call does not stop the loop.
void reset(const PyPipeline& self) {
    for (const vt::Ref& stage : self.stages) {
        if (!vt::call_method(stage.get(), "reset")) {
            // Internal errors still propagate, which ends the loop at that stage.
            if (vt::internal_error_pending()) vt::pass_on_internal_error();
            vt::clear_error();  // a stage without reset(), or whose reset() fails, is skipped
        }
    }
}

// A stage may refer back to its pipeline (directly or through other objects): the cycle
// collector sees the stages and can break such a cycle by dropping them.
int traverse(const PyPipeline& self, visitproc visit, void* arg) {
    // Py_VISIT returns early with the visitor's nonzero result; otherwise every stage is reported.
    for (const vt::Ref& stage : self.stages) Py_VISIT(stage.get());
    return 0;
}

void clear(PyPipeline& self) {
    // Moving the stages out first leaves self.stages empty before the local vector lets them go at
    // the end of the function. Any code that runs during that release therefore sees a pipeline
    // with no stages.
    std::vector<vt::Ref> dropped = std::move(self.stages);
    self.stages.clear();
}

// Serves both the n_stages getter and len(pipeline).
std::size_t n_stages(const PyPipeline& self) { return self.stages.size(); }

std::string repr(const PyPipeline& self) { return vt::cat("Pipeline(n_stages=", self.stages.size(), ")"); }

}  // namespace

// Registers traverse and clear as the class's garbage-collection hooks alongside the methods;
// built once, on the first call.
const vt::ClassDef& pipeline_class() {
    static const vt::ClassDef& def = vt::keep_class<PyPipeline>(
        vt::ClassBuilder<PyPipeline>("Pipeline", kPipelineDoc, "(processors)")
            .constructor<&make>()
            .gc<&traverse, &clear>()
            .method<&process>("process",
                              "process($self, input)\n--\n\n"
                              "Process a block through all stages of the pipeline.\n\n"
                              "Args:\n    input: 2D float32 array with shape (samples, channels).\n\n"
                              "The output of stage N becomes the input to stage N+1.\n\n"
                              "Returns:\n    The output from the final stage, a new 2D float32 array.\n\n"
                              "Raises:\n    ValueError: If a stage fails, does not return a 2D float32 array, or\n"
                              "        changes the number of samples.")
            .method<&reset>("reset",
                            "reset($self)\n--\n\n"
                            "Reset all processors in the pipeline.\n\n"
                            "Calls .reset() on each processor if the method exists.")
            .getter<&n_stages>("n_stages", "Get the number of stages in the pipeline.")
            .len<&n_stages>()
            .repr<&repr>());
    return def;
}
