/*
 * Turns the two-tone results already stored on each channel into a JSON value and a text table;
 * nothing is measured here. Both outputs first branch on whether a channel has a result at all,
 * then on its kind, because the kind decides which combined figures were filled in: the md ones
 * for SMPTE, the dfd ones for CCIF, neither for None. Bounds stay distinguishable from measured
 * values, by a flag in the JSON and by "<" in the table.
 */
#include "analyse/imdReport.h"
#include "analyse/reportCells.h"

#include <cstdio>
#include <ostream>
#include <string>

namespace analyse {

namespace {

// A combined figure, marked "<" where it is a bound.
std::string figureCell(const ImdFigure& f) {
    return (f.isBound ? "<" : "") + cell(f.db);
}

} // namespace

nlohmann::json imdToJson(const std::optional<Intermodulation>& imd) {
    using nlohmann::json;
    if (!imd) {
        return nullptr;
    }
    json out = {{"kind", imd->kind == ImdKind::None ? json(nullptr) : json(imdKindName(imd->kind))},
                {"f1_hz", imd->f1Hz},
                {"f2_hz", imd->f2Hz},
                {"f1_dbfs", imd->f1Dbfs},
                {"f2_dbfs", imd->f2Dbfs}};
    // Two tones that fit neither test end here, so their object has no products or figure keys at
    // all, rather than null ones.
    if (imd->kind == ImdKind::None) {
        return out;
    }
    json products = json::array();
    for (const ImdProduct& p : imd->products) {
        // A null db with below_noise false means no bound could be given either, for instance
        // because the product's lobe overlaps another component.
        products.push_back({{"order", p.order},
                            {"label", p.label},
                            {"hz", p.hz},
                            {"dbfs", orNull(p.dbfs)},
                            {"db", orNull(p.db)},
                            {"below_noise", p.belowNoise},
                            {"bound_db", orNull(p.boundDb)}});
    }
    out["products"] = products;
    // Each figure becomes two keys: "md2" gives md2_db and md2_is_bound.
    const auto figure = [&](const char* name, const ImdFigure& f) {
        out[std::string(name) + "_db"] = orNull(f.db);
        out[std::string(name) + "_is_bound"] = f.isBound;
    };
    if (imd->kind == ImdKind::Smpte) {
        figure("md2", imd->md2);
        figure("md3", imd->md3);
        figure("md_total", imd->mdTotal);
    } else {
        figure("dfd2", imd->dfd2);
        figure("dfd3", imd->dfd3);
    }
    return out;
}

void printImdTable(const Analysis& a, std::ostream& out) {
    bool any = false;
    for (const ChannelFigures& f : a.channels) {
        any |= f.imd.has_value();
    }
    if (!any) {
        return;
    }
    out << "intermodulation (dB; SMPTE/DIN relative to f2, CCIF to the two tones' amplitudes "
           "summed; <: no product of it above the noise, below the bound given)\n";
    char line[256];
    std::snprintf(line, sizeof line, "%2s %-5s %12s %8s %12s %8s %8s %8s %8s\n", "ch", "kind",
                  "f1 Hz", "f1 dBFS", "f2 Hz", "f2 dBFS", "2nd", "3rd", "total");
    out << line;
    for (const ChannelFigures& f : a.channels) {
        if (!f.imd) {
            continue;
        }
        const Intermodulation& m = *f.imd;
        const bool smpte = m.kind == ImdKind::Smpte;
        const bool ccif = m.kind == ImdKind::Ccif;
        // The strings behind these c_str() pointers are temporaries that last until the full call
        // ends, so they must be built inside it.
        std::snprintf(line, sizeof line, "%2u %-5s %12s %8s %12s %8s %8s %8s %8s\n", f.channel,
                      smpte  ? "SMPTE"
                      : ccif ? "CCIF"
                             : "none",
                      cell(m.f1Hz, "%.4f").c_str(), cell(m.f1Dbfs).c_str(),
                      cell(m.f2Hz, "%.4f").c_str(), cell(m.f2Dbfs).c_str(),
                      smpte  ? figureCell(m.md2).c_str()
                      : ccif ? figureCell(m.dfd2).c_str()
                             : "n/a",
                      smpte  ? figureCell(m.md3).c_str()
                      : ccif ? figureCell(m.dfd3).c_str()
                             : "n/a",
                      smpte ? figureCell(m.mdTotal).c_str() : "n/a");
        out << line;
        if (!m.products.empty()) {
            out << "   ";
            for (const ImdProduct& p : m.products) {
                // A bound here can sit under an unmarked combined figure, since combine() drops
                // bounds once one product is measured: with f2-f1 at -60 dB and f2+f1 bounded at
                // -80 dB, 2nd shows -60 without "<".
                out << ' ' << p.label << ' ' << cell(p.hz, "%.2f") << " Hz "
                    << (p.belowNoise ? "<" + cell(p.boundDb, "%.1f") : cell(p.db, "%.1f")) << ';';
            }
            out << '\n';
        }
    }
}

} // namespace analyse
