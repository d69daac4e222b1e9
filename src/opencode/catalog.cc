#include "opencode/catalog.h"

namespace nuvra {
namespace {

Status decodeVariant(const json::Value& v, modelVariant& out) {
  static const json::Fields<modelVariant> kFields{{"id", &modelVariant::ID}};
  return kFields.decode(v, out);
}

Status decodeCost(const json::Value& v, modelCost& out) {
  static const json::Fields<modelCost> kFields{
      {"input", &modelCost::Input},
      {"output", &modelCost::Output},
  };
  return kFields.decode(v, out);
}

bool isFreeOfCharge(const std::vector<modelCost>& cost) {
  if (cost.empty()) return false;
  for (const auto& c : cost) {
    // -0.0 == 0.0 holds, so negative zero counts as zero.
    if (!c.Input || !c.Output || *c.Input != 0.0 || *c.Output != 0.0) {
      return false;
    }
  }
  return true;
}

freeRef refOf(const catalogModel& m) { return freeRef{m.ID, m.Provider, m.Name}; }

}  // namespace

Status decodeCatalogModel(const json::Value& v, catalogModel& out) {
  static const json::Fields<catalogModel> kFields{
      {"id", &catalogModel::ID},
      {"providerID", &catalogModel::Provider},
      {"name", &catalogModel::Name},
      {"type", &catalogModel::Type},
      {"status", &catalogModel::Status},
      {"variants", &catalogModel::Variants, decodeVariant},
      {"enabled", &catalogModel::Enabled},
      {"cost", &catalogModel::Cost, decodeCost},
  };
  return kFields.decode(v, out);
}

Status decodeCatalog(const json::Value& v, std::vector<catalogModel>& out) {
  return json::decodeList<catalogModel>(v, out, decodeCatalogModel,
                                       kCatalogLimit);
}

std::vector<freeRef> freeCatalog(const std::vector<catalogModel>& catalog) {
  std::vector<freeRef> out;
  for (const auto& m : catalog) {
    if (!m.Enabled) continue;
    if (m.Status != "active" || m.Type != "chat") continue;
    if (m.Provider != "opencode" && m.Provider != "opencode-go") continue;
    if (!isFreeOfCharge(m.Cost)) continue;
    out.push_back(refOf(m));
  }
  return out;
}

std::optional<freeRef> chooseFree(const std::vector<freeRef>& models,
                                  const std::optional<freeRef>& requested) {
  if (requested) {
    for (const auto& m : models) {
      if (m.ID == requested->ID && m.Provider == requested->Provider) return m;
    }
    return std::nullopt;
  }
  for (std::string_view id : kPreferredFreeModels) {
    for (const auto& m : models) {
      if (m.ID == id && m.Provider == "opencode") return m;
    }
  }
  if (models.empty()) return std::nullopt;
  return models.front();
}

void writeFreeRefs(json::Writer& w, const std::vector<freeRef>& refs) {
  w.beginArray();
  for (const auto& r : refs) writeFreeRef(w, r);
  w.endArray();
}

std::string encodeFreeRefs(const std::vector<freeRef>& refs) {
  json::Writer w;
  writeFreeRefs(w, refs);
  return w.take();
}

}  // namespace nuvra
