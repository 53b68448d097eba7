// Module "recipe": printing of values and names.
#include "recipe_internal.h"

// ---------------------------------------------------------------------------
// Printing.

namespace {

void AppendUnsigned(std::string &out, uint64_t value) {
  char buffer[32];
  auto end = std::to_chars(buffer, buffer + sizeof buffer, value).ptr;
  out.append(buffer, end);
}

void AppendSigned(std::string &out, int64_t value) {
  char buffer[32];
  auto end = std::to_chars(buffer, buffer + sizeof buffer, value).ptr;
  out.append(buffer, end);
}

// %.<digits>g in the C locale.
void AppendReal(std::string &out, double value, int digits) {
  char buffer[128];
  auto end = std::to_chars(buffer, buffer + sizeof buffer, value, std::chars_format::general, digits).ptr;
  out.append(buffer, end);
}

}  // namespace

namespace y7_recipe_internal {

// Appends the blank-separated value text of v: elements by type, arrays
// within braces, outermost size last. false when the words are inconsistent.
bool AppendValue(const Recipe *r, const RecipeVar &v, ValueStyle style, std::string &out) {
  auto element = [&](uint64_t word) {
    switch (v.type) {
      case RecipeTypeUint: out += ' '; AppendUnsigned(out, word); break;
      case RecipeTypeInt: out += ' '; AppendSigned(out, static_cast<int64_t>(word)); break;
      case RecipeTypeReal: out += ' '; AppendReal(out, std::bit_cast<double>(word), style == ValueStyle::Listing ? 16 : 12); break;
      case RecipeTypeBool: out += (word & 0xff) != 0 ? " true" : " false"; break;
      case RecipeTypeString: {
        const char *text = TableText(r->strings, word);
        out += " \"";
        if (text == nullptr) {
          out += style == ValueStyle::Listing ? "?" : "";
        } else if (style == ValueStyle::Listing) {
          // A listing is read by people: bytes that are not text (a file
          // name that is not UTF-8, a control character) are shown \xNN,
          // as in messages. The value itself keeps them.
          std::unique_ptr<char, decltype(&std::free)> shown(ParseShownText(text, std::strlen(text)), &std::free);
          if (shown == nullptr) throw std::bad_alloc();
          out += shown.get();
        } else {
          out += text;
        }
        out += '"';
        break;
      }
      default: out += " undef"; break;
    }
  };
  if (v.type == RecipeTypeUndef || v.ndim == kAllOnes) {
    out += " undef";
    return true;
  }
  auto sizes = SizesOf(r, v);
  auto elements = ElementsOf(r, v);
  if (!sizes || !elements) return false;
  if (v.ndim == 0) {
    element((*elements)[0]);
    return true;
  }
  uint64_t next = 0;
  bool consistent = true;
  auto level = [&](auto &&self, uint64_t depth) -> void {
    out += " {";
    uint64_t n = (*sizes)[depth];
    for (uint64_t i = 0; i < n && consistent; ++i) {
      if (depth == 0) {
        if (next >= elements->size()) {
          consistent = false;
          return;
        }
        element((*elements)[next++]);
      } else {
        self(self, depth - 1);
      }
    }
    out += " }";
  };
  level(level, v.ndim - 1);
  return consistent;
}

// The full name of a record, "<tmp>" for an unnamed value; nullptr when the
// key lies outside the identifier table.
const char *NameOf(const Recipe *r, const RecipeVar &v) {
  if (v.key == kNoKey) return "<tmp>";
  return TableText(r->idents, v.key);
}

// The name without its top-level component when prefix names it.
const char *ShortName(const char *name, const char *prefix) {
  if (prefix == nullptr) return name;
  size_t i = 0;
  while (name[i] != '\0' && prefix[i] != '\0' && name[i] == prefix[i] && name[i] != '.') ++i;
  if (name[i] == '.' && (prefix[i] == '.' || prefix[i] == '\0') && name[i + 1] != '\0') return name + i + 1;
  return name;
}

}  // namespace y7_recipe_internal
