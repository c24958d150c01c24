// PCIe profile: the tuned PCIe settings of the Quelvan GPUs and the ports above them, saved to a
// file and applied again after a reboot (the kernel forgets configuration-space writes).
//
// Devices are keyed by their path from the root port in the kernel's own notation,
// "0000:3a:00.0/00.0/08.0/00.0": device and function numbers are fixed by the board wiring,
// while the bus numbers below the root port depend on enumeration and change between boards.
//
// A saved profile ends with a closing line holding its record count and a checksum of the
// records, so a file cut short or damaged is refused whole. Every record, every value and every
// device is checked before the first write; each change is reported as it is made.
#include <algorithm>
#include <cstdio>
#include <map>
#include <set>
#include <sstream>

#include "atomic_file.h"
#include "gputuner.h"
#include "interrupt.h"

namespace {

// Pairs a Device/Port Type digit with the word a saved record uses for it.
struct Role {
    char digit;
    const char* name;
};
// Digit '0' is the endpoint type, written as "gpu".
const Role kRoles[] = {{'0', "gpu"}, {'4', "root"}, {'5', "up"}, {'6', "down"}};

const char* const kMagic = "quelvan-pcie-profile";
// parseProfile accepts "1" and "2" after the magic word; only version 2 files are checked against
// a closing line.
constexpr int kVersion = 2;  // 2: with the closing line; 1: without (older saves, still read)
// The size cap passed to readSmallFile, 1 MiB.
constexpr size_t kProfileLimit = 1024 * 1024;

// A digit outside the table becomes "type" followed by the digit, for example '1' gives "type1";
// '\0' gives "type?".
std::string roleName(char digit) {
    for (const Role& r : kRoles)
        if (r.digit == digit) return r.name;
    return std::string("type") + (digit ? digit : '?');
}

char roleDigit(const std::string& name) {
    for (const Role& r : kRoles)
        if (name == r.name) return r.digit;
    // Reverses roleName for five-character "typeX" words; any other unknown word gives '\0', which
    // parseProfile refuses as an unknown role.
    return name.size() == 5 && name.rfind("type", 0) == 0 ? name[4] : '\0';
}

// Bytes fields hold a size code in place in their register, so the value is shifted down first and
// then turned into bytes; for example, code 2 gives 128 << 2, which is "512".
std::string valueText(const Field& f, long value) {
    switch (f.kind) {
    case Kind::Bytes: return std::to_string(128L << (value >> shiftOf(f.mask)));
    case Kind::Flag: return value ? "on" : "off";
    default: return format("0x%02lx", value);
    }
}

// The value in place in its register; nothing for text that names no value of the field.
std::optional<long> parseValue(const Field& f, const std::string& text) {
    // Starts at -1, so text that matches no branch fails the check below.
    long value = -1;
    if (f.kind == Kind::Flag) {
        if (text == "on" || text == "off") value = text == "on" ? f.mask : 0;
    } else if (f.kind == Kind::Bytes) {
        // Only the sizes 128 to 16384 can match; codes beyond the device limit are refused later,
        // in parseProfile.
        for (long code = 0; code < 8; ++code)
            if (text == std::to_string(128L << code)) value = code << shiftOf(f.mask);
    } else if (text.rfind("0x", 0) == 0 && text.size() <= 6) {
        value = parseHex(text.substr(2)).value_or(-1);
    }
    // A value with a bit outside the field's mask is refused; a Flag set "on" is stored as the
    // whole mask.
    if (value < 0 || (value & ~f.mask)) return std::nullopt;
    return value;
}

// FNV-1a, 32 bits: enough to tell a damaged or cut file from a whole one.
uint32_t checksum(const std::string& text) {
    // These are the 32-bit FNV-1a offset basis and prime.
    uint32_t hash = 2166136261u;
    for (unsigned char c : text) hash = (hash ^ c) * 16777619u;
    return hash;
}

// The checksum covers this text, not the file's own bytes: parseProfile renders the parsed records
// again, so comments, spacing and equivalent spellings such as "0x5" and "0x05" do not change it.
std::string recordText(const ProfileDevice& d) {
    std::string text = d.path + " " + roleName(d.role);
    // findField is dereferenced, so every stored field name must be a known field.
    for (const auto& v : d.values) text += " " + v.field + "=" + valueText(*findField(v.field), v.value);
    return text;
}

std::string recordsChecksum(const Profile& profile) {
    std::string all;
    for (const auto& d : profile.devices) all += recordText(d) + "\n";
    // Eight hex digits, which is why parseProfile expects "checksum=" plus 8 characters, 17 in
    // all.
    return format("%08x", checksum(all));
}

// "0000:3a:00.0/00.0/08.0/00.0" from the device's place on its GPU's path; "" when unknown.
std::string pathFromRootPort(const HostState& state, const std::string& busId) {
    std::vector<std::string> chain;
    // Climbs the parent links and prepends each one, so the root port comes first; the bound of 64
    // stops the walk if the links ever form a loop.
    for (const PciFunction* f = state.function(busId); f && chain.size() < 64; f = state.function(f->parent)) {
        if (!isBusId(f->busId)) return "";
        chain.insert(chain.begin(), f->busId);
        if (f->parent.empty()) break;
    }
    std::string path;
    // The first piece keeps its full bus ID; the others keep only "dd.f" after the 8-character
    // "dddd:bb:". For example, 0000:3a:00.0 followed by 0000:3b:08.0 gives "0000:3a:00.0/08.0".
    for (const auto& piece : chain) path += path.empty() ? piece : "/" + piece.substr(8);
    return path;
}

// Counts as present only when the ACS capability register was read and is not 0.
bool hasAcs(const PciFunction& f) {
    const auto cap = f.reg(Reg::AcsCap);
    return cap && *cap != 0;
}

// Every failure of the profile commands exits with status 2.
int fail(const std::string& message) {
    std::fprintf(stderr, "gputuner: %s\n", message.c_str());
    return 2;
}

// Root and setpci are needed for every register read; checked before anything is read.
std::string preconditionError(HostAccess& host) {
    if (!host.isRoot()) return "requires root privileges";
    if (!host.programOnPath("setpci")) return "setpci not found, please install pciutils";
    return "";
}

const ProfileDevice* findPath(const Profile& profile, const std::string& path) {
    for (const auto& d : profile.devices)
        if (d.path == path) return &d;
    return nullptr;
}

// Checks both directions and reports only the first difference, so a profile that covers fewer or
// more devices than this host is refused.
std::string describeTopologyDifference(const Profile& wanted, const Profile& here) {
    for (const auto& w : wanted.devices) {
        const ProfileDevice* h = findPath(here, w.path);
        if (!h) return w.path + " (" + roleName(w.role) + ") is not on this host";
        if (h->role != w.role) return w.path + " is a " + roleName(h->role) + " here, not a " + roleName(w.role);
    }
    for (const auto& h : here.devices)
        if (!findPath(wanted, h.path)) return h.path + " (" + h.busId + ") is not in the profile";
    return "";
}

// The fields the record names against those the device carries, and each value against the
// device's capabilities.
std::string describeDeviceProblem(const ProfileDevice& w, const ProfileDevice& h, const PciFunction& device) {
    // This set is shadowed inside the loop below by a string of the same name.
    std::set<std::string> named;
    for (const auto& v : w.values) named.insert(v.field);
    for (const auto& v : h.values)
        if (!named.count(v.field)) return w.path + ": the record lacks " + v.field + " (the profile is incomplete)";
    for (const auto& v : w.values) {
        const Field& f = *findField(v.field);
        const bool carried = std::any_of(h.values.begin(), h.values.end(), [&](const ProfileValue& x) { return x.field == v.field; });
        const std::string named = v.field + "=" + valueText(f, v.value);
        if (!carried && v.field == "acs_ctl") return w.path + ": " + named + ", but the device offers no ACS control";
        if (!carried) return w.path + ": " + named + " does not apply to a " + roleName(w.role);
        if (v.field == "mps") {
            const auto supported = device.field("mps_supported");
            // Compares size codes; for example, mps=512 (code 2) on a device that supports code 1
            // (256 bytes) is refused.
            if (supported && fieldCode(f, v.value) > *supported)
                return w.path + ": " + named + " exceeds the " + std::to_string(128 << *supported) +
                       " bytes the device supports";
        }
        if (v.field == "acs_ctl") {
            const long offered = device.reg(Reg::AcsCap).value_or(0);
            // Any ACS control bit that the capability register does not offer is refused; an
            // unreadable capability counts as offering nothing.
            if (v.value & ~offered)
                return w.path + ": " + named + " sets ACS controls the device does not offer (capability " +
                       format("0x%02lx", offered) + ")";
        }
    }
    return "";
}

}  // namespace

// Any function whose path, port type or needed register cannot be read aborts the whole profile,
// giving an empty result with *error set.
Profile profileFromState(const HostState& state, std::string* error) {
    Profile profile;
    size_t count = 0;
    const Field* table = fieldTable(&count);
    for (const PciFunction* f : state.pathUnion()) {
        ProfileDevice d;
        d.busId = f->busId;
        d.path = pathFromRootPort(state, f->busId);
        d.role = f->portType();
        if (d.path.empty() || d.role == '\0') {
            *error = "[" + f->busId + "]: cannot read its place in the PCIe topology";
            return {};
        }
        for (size_t i = 0; i < count; ++i) {
            const Field& field = table[i];
            // Only the fields that carries() allows for this role are saved, and ACS control only
            // where ACS is present, the same rule hasAcs() applies.
            if (!carries(field, d.role) || (field.reg == Reg::AcsCtl && !hasAcs(*f))) continue;
            const std::optional<long>& value = f->reg(field.reg);
            if (!value) {
                *error = "[" + f->busId + "]: cannot read " + registerOf(field.reg).setpciName;
                return {};
            }
            d.values.push_back({field.name, fieldBits(field, *value)});
        }
        profile.devices.push_back(d);
    }
    // Sorting by path keeps the record order, and with it the checksum, independent of bus
    // numbering.
    std::sort(profile.devices.begin(), profile.devices.end(),
              [](const ProfileDevice& a, const ProfileDevice& b) { return a.path < b.path; });
    return profile;
}

std::string renderProfile(const Profile& profile) {
    std::string text = "# PCIe settings saved by gputuner --save-profile; gputuner --apply-profile restores them.\n"
                       "# path from the root port, role, settings, and the bus ID it had when saved.\n"
                       "# The closing line guards the records: a changed or cut file is refused whole.\n";
    text += std::string(kMagic) + " " + std::to_string(kVersion) + "\n";
    // The bus ID follows a '#', so it is outside the checksum and ignored on reading.
    for (const auto& d : profile.devices) text += recordText(d) + "  # " + d.busId + "\n";
    text += "end records=" + std::to_string(profile.devices.size()) + " checksum=" + recordsChecksum(profile) + "\n";
    return text;
}

// The caller must test *error rather than the result: the last check can set it while records have
// already been parsed and are returned.
Profile parseProfile(const std::string& text, std::string* error) {
    Profile profile;
    std::istringstream in(text);
    std::string line;
    int version = 0;
    bool closed = false;
    const std::string expected = std::string(kMagic) + " " + std::to_string(kVersion);
    for (int number = 1; std::getline(in, line); ++number) {
        const std::string where = "line " + std::to_string(number) + ": ";
        // Everything from '#' on is dropped, and lines that turn out blank are skipped.
        std::istringstream words(line.substr(0, line.find('#')));
        std::string path, role;
        if (!(words >> path)) continue;
        if (version == 0) {
            std::string v;
            words >> v;
            // The first non-blank line must be the magic word and a version; version 1 files have
            // no closing line and are accepted without a checksum.
            if (path != kMagic || (v != "1" && v != "2")) {
                *error = where + "not a gputuner PCIe profile (expected \"" + expected + "\")";
                return {};
            }
            version = v[0] - '0';
            // A saved file cut short loses its closing line first: say that, not what the cut left.
            if (version >= 2 && text.find("\nend records=") == std::string::npos) {
                *error = "the closing line is missing: the profile is incomplete (cut short?)";
                return {};
            }
            continue;
        }
        // Any non-blank line after the closing line is refused.
        if (closed) {
            *error = where + "text after the closing line";
            return {};
        }
        if (version >= 2 && path == "end") {
            std::string records, sum;
            words >> records >> sum;
            // A complete checksum word is "checksum=" plus 8 hex digits, 17 characters in all.
            if (sum.size() != 17 || sum.rfind("checksum=", 0) != 0) {
                *error = where + "the closing line is cut short: the profile is incomplete";
                return {};
            }
            if (records != "records=" + std::to_string(profile.devices.size())) {
                *error = where + "the closing line says " + records + ", the file holds " +
                         std::to_string(profile.devices.size()) + " records (the profile is damaged)";
                return {};
            }
            // Recomputed over the records parsed so far, which at this point are all the records
            // before the closing line.
            if (sum != "checksum=" + recordsChecksum(profile)) {
                *error = where + "checksum mismatch: the profile was changed or damaged after it was saved";
                return {};
            }
            closed = true;
            continue;
        }
        ProfileDevice d;
        d.path = path;
        // The path is checked against the earlier records before the role is read.
        if (findPath(profile, path)) {
            *error = where + path + " appears twice";
            return {};
        }
        // roleDigit returns '\0' for a word it does not know, which makes this test fail.
        if (!(words >> role) || !(d.role = roleDigit(role))) {
            *error = where + "unknown role \"" + role + "\"";
            return {};
        }
        for (std::string word; words >> word;) {
            const size_t eq = word.find('=');
            const Field* f = eq == std::string::npos ? nullptr : findField(word.substr(0, eq));
            // A word with no '=', an unknown field name, or a field whose roles begin with '\0'
            // gives no value.
            const std::optional<long> value = f && f->roles[0] ? parseValue(*f, word.substr(eq + 1)) : std::nullopt;
            if (!value) {
                *error = where + "cannot read \"" + word + "\"";
                return {};
            }
            // parseValue accepts size codes up to 7; any code above kMaxSizeCode is refused here.
            if (f->kind == Kind::Bytes && fieldCode(*f, *value) > kMaxSizeCode) {
                *error = where + "\"" + word + "\" is a reserved encoding, no device accepts it";
                return {};
            }
            if (std::any_of(d.values.begin(), d.values.end(), [&](const ProfileValue& v) { return v.field == f->name; })) {
                *error = where + f->name + " appears twice";
                return {};
            }
            d.values.push_back({f->name, *value});
        }
        profile.devices.push_back(d);
    }
    // A file holding only comments or blank lines ends here with version still 0.
    if (version == 0) *error = "empty file, not a gputuner PCIe profile";
    else if (version >= 2 && !closed) *error = "the closing line is missing: the profile is incomplete (cut short?)";
    return profile;
}

// here is built from the same state, so once the topology matches, every wanted path has an h and
// its bus ID is in state; the dereferences below rely on that.
std::string checkProfile(const Profile& wanted, const Profile& here, const HostState& state) {
    if (const std::string d = describeTopologyDifference(wanted, here); !d.empty())
        return "the profile was saved on a different PCIe topology: " + d;
    for (const auto& w : wanted.devices) {
        const ProfileDevice* h = findPath(here, w.path);
        if (const std::string p = describeDeviceProblem(w, *h, *state.function(h->busId)); !p.empty()) return p;
    }
    return "";
}

int saveProfileCommand(HostAccess& host, const std::string& file) {
    if (const std::string why = preconditionError(host); !why.empty()) return fail(why);
    // The scan enables nothing and skips the board registers and lspci; only the PCIe registers
    // and the topology are needed.
    const HostState state = scanHost(host, {.enable = false, .boards = false, .lspci = false});
    std::fputs(renderNotes(state).c_str(), stderr);
    // 128 plus the signal number follows the shell's exit-status convention for a process stopped
    // by a signal.
    if (report::interrupted()) return 128 + report::interruptSignal();
    if (state.gpus.empty()) return fail("no Quelvan GPU found, no profile saved");
    std::string error;
    const Profile profile = profileFromState(state, &error);
    if (!error.empty()) return fail(error + ", no profile saved");
    // Written atomically, so a boot never reads half a profile.
    if (!report::writeFileAtomically(file, renderProfile(profile), &error)) return fail(error);
    std::printf("PCIe profile of %zu devices (%zu GPUs) saved to %s\n", profile.devices.size(), state.gpus.size(),
                file.c_str());
    return 0;
}

// The file is read and parsed before the scan, and every check runs before the first write, so a
// refused profile changes nothing.
int applyProfileCommand(HostAccess& host, const std::string& file) {
    if (const std::string why = preconditionError(host); !why.empty()) return fail(why);
    std::string error;
    const std::optional<std::string> text = host.readSmallFile(file, kProfileLimit, &error);
    if (!text) return fail("cannot read " + file + (error.empty() ? "" : ": " + error));
    const Profile wanted = parseProfile(*text, &error);
    if (!error.empty()) return fail(file + ": " + error);
    HostState state = scanHost(host, {.enable = false, .boards = false, .lspci = false});
    std::fputs(renderNotes(state).c_str(), stderr);
    if (report::interrupted()) return 128 + report::interruptSignal();
    const Profile here = profileFromState(state, &error);
    if (!error.empty()) return fail(error);
    if (const std::string problem = checkProfile(wanted, here, state); !problem.empty())
        return fail(problem + "; nothing written");

    int changed = 0, failed = 0;
    for (const auto& w : wanted.devices) {
        // Never null here, because checkProfile already matched every path.
        const std::string busId = findPath(here, w.path)->busId;
        PciFunction& device = state.functions[busId];
        // Fields are grouped by register, in the order they are first seen, so fields that share a
        // register are merged into one write.
        std::vector<Reg> registers;
        for (const auto& v : w.values)
            if (std::find(registers.begin(), registers.end(), findField(v.field)->reg) == registers.end())
                registers.push_back(findField(v.field)->reg);
        for (Reg reg : registers) {
            const std::optional<long> current = device.reg(reg);
            // A register that cannot be read is skipped without a message.
            if (!current) continue;
            long next = *current;
            std::vector<const ProfileValue*> pending;
            for (const auto& v : w.values) {
                const Field& f = *findField(v.field);
                // Fields that already hold their value are left out; next collects every pending
                // field of this register.
                if (f.reg != reg || (*current & f.mask) == v.value) continue;
                next = (next & ~f.mask) | v.value;
                pending.push_back(&v);
            }
            if (pending.empty()) continue;
            // Stop between writes: every line printed so far is true, nothing after it was written.
            if (report::interrupted()) {
                std::printf("PCIe profile: interrupted, %d value(s) changed, the rest not written.\n", changed);
                return 128 + report::interruptSignal();
            }
            host.writeRegister(busId, reg, next);
            // The register is read again after the write, so the value reported as read back is
            // the value on the device.
            rescanFunction(host, device);
            const std::optional<long> back = device.reg(reg);
            for (const ProfileValue* v : pending) {
                const Field& f = *findField(v->field);
                std::string line = "[" + busId + "] " + w.path + " " + f.label + ": " + valueText(f, *current & f.mask) +
                                   " -> " + valueText(f, v->value);
                if (!back) line += ", cannot be read back";
                else if ((*back & f.mask) != v->value) line += ", reads back " + valueText(f, *back & f.mask);
                // Counted per field, so one write that misses two fields counts as 2 failures.
                failed += !back || (*back & f.mask) != v->value;
                ++changed;
                std::printf("%s\n", line.c_str());
            }
            std::fflush(stdout);
        }
    }
    if (changed == 0)
        std::printf("PCIe profile: the host matches, nothing written.\n");
    else if (failed == 0)
        std::printf("PCIe profile: %d value(s) changed, all read back.\n", changed);
    else
        std::printf("PCIe profile: %d of %d value(s) did not read back as written.\n", failed, changed);
    // Exits with 1 when any value reads back different from what was written, and 0 otherwise,
    // including when nothing needed writing.
    return failed ? 1 : 0;
}
