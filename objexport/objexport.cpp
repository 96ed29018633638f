// The OBJ export's public calls: the text held whole, or described for a destination that the
// shared writer fills.
#include "objexport.h"

#include <memory>

#include "internal.h"

namespace vellumar {

using detail::CheckedPlan;
using detail::CheckPlan;
using detail::PlanItems;

size_t ObjText::Size() const {
  size_t n = 0;
  for (std::string_view p : Pieces) n += p.size();
  return n;
}

std::string ObjText::ToString() const {
  std::string s;
  // The exact total is reserved first, so no append has to grow the string.
  s.reserve(Size());
  for (std::string_view p : Pieces) s += p;
  return s;
}

ObjText BuildObjText(const LoadedBsp& bsp, const ExportOptions& options,
                     const SectionProgress& progress, unsigned threads) {
  // The progress passed here is empty because a buffer plan reads no values ahead; the caller's
  // goes to the writing below. d must live until that writing ends, since d.write points into what
  // d.keep owns.
  OutputDescription d = DescribeObj(bsp, options, Destination::kBuffer, {}, threads);
  return GuardMemory("the OBJ text", [&](uint64_t& need) {
    need = d.need;
    HeldOutput held =
        WriteChunksToBuffer(d.plan, d.write, progress, *d.workers, d.side_by_side, d.buffer_size);
    ObjText text;
    text.Pieces = std::move(held.pieces);
    text.Storage.push_back(std::move(held.storage));
    return text;
  });
}

namespace {

// What a description's writer refers to.
struct Described {
  ExportOptions options;
  PlanItems items;
};

}  // namespace

OutputDescription DescribeObj(const LoadedBsp& bsp, const ExportOptions& options,
                              Destination destination, const SectionProgress& progress,
                              unsigned threads) {
  return GuardMemory("the OBJ text", [&](uint64_t& need) {
    const CheckedPlan checked = CheckPlan(bsp, options, destination, progress, threads);
    need = checked.need;
    // The options are copied because d.write runs after this call has returned, when the caller's
    // may be gone.
    auto kept = std::make_shared<Described>(Described{options, {}});
    OutputDescription d;
    d.what = "the OBJ text";
    d.needs = options.MaterialLibrary.empty() ? "the OBJ text needs at least"
                                              : "the OBJ text and its library need at least";
    d.plan = MakePlan(bsp, kept->options, checked, kept->items);
    // k stays valid when kept moves into d.keep, as the Described itself does not move. bsp is
    // held by reference only, so it must outlive the description.
    d.write = [&bsp, k = kept.get()](const Chunk& c, char* out) {
      return detail::WriteChunk(bsp, k->options, k->items, c, out);
    };
    d.workers = std::make_unique<Workers>(checked.threads, "the OBJ text");
    // A lower bound, with every number at its shortest: group "a" with three bare positions and
    // one face gives 5 + 27 + 21 = 53 bytes.
    d.chunk_bytes = checked.size.least;
    d.need = checked.need;
    d.side_by_side = checked.side_by_side;
    d.buffer_size = checked.buffer_size;
    if (!options.MaterialLibrary.empty()) d.companion_text = BuildMtlText(bsp);
    d.keep = std::move(kept);
    return d;
  });
}

}  // namespace vellumar
