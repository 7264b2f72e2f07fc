"""The method table: its rows read into packages, structs, interfaces and
methods, the checks every table must pass (codes along each chain, known
types, struct layouts), each interface's canonical rows, and the names a
package takes in C++ and in the file tree. Standard library only."""

import re

PRIMITIVES = {
    "bool": (1, 1), "int8": (1, 1), "uint8": (1, 1), "int16": (2, 2), "uint16": (2, 2),
    "int32": (4, 4), "uint32": (4, 4), "int64": (8, 8), "uint64": (8, 8),
    "string": (16, 8),
}
VECTOR = (16, 8)
NAME = r"[A-Za-z_][A-Za-z0-9_]*"
# A type may be nested in an interface of its package: INTERFACE.NAME.
TYPE_NAME = NAME + r"(?:\." + NAME + r")?"
PACKAGE = r"[a-z][a-z0-9_.]*@[0-9]+\.[0-9]+"
# The files of a package's folder that are no interface's header (each
# interface has INTERFACE.h), by the command that writes them: no interface
# takes a name whose header is one of them, so no two commands write one
# file.
PACKAGE_FILES = {"types": ("types.h", "types.cpp"), "interfaces": ("interfaces.cpp",),
                 "unmodelled": ("unmodelled.h",)}


class TableError(Exception):
    def __init__(self, line, message):
        super().__init__(message)
        self.line = line


class Package:
    def __init__(self, name, published, line):
        self.name = name
        self.published = published
        self.line = line
        self.imports = []
        self.types = {}       # name -> type text
        self.structs = {}     # name -> Struct
        self.interfaces = {}  # name -> Interface
        self.order = []       # interface names in table order


class Struct:
    def __init__(self, package, name, size, align, line):
        self.package, self.name, self.size, self.align, self.line = package, name, size, align, line
        self.fields = []      # (type, name, offset, line)


class Interface:
    def __init__(self, package, name, parent, stand_in, line):
        self.package, self.name, self.parent, self.stand_in, self.line = (
            package, name, parent, stand_in, line)
        self.methods = []     # Method

    @property
    def fq_name(self):
        return self.package.name + "::" + self.name


class Method:
    def __init__(self, code, name, oneway, args, results, line):
        self.code, self.name, self.oneway, self.args, self.results, self.line = (
            code, name, oneway, args, results, line)


def split_params(text, line):
    text = text.strip()
    if not text:
        return []
    params, depth, current = [], 0, ""
    for c in text:
        if c == "<":
            depth += 1
        elif c == ">":
            depth -= 1
        if c == "," and depth == 0:
            params.append(current)
            current = ""
        else:
            current += c
    params.append(current)
    out = []
    for p in params:
        parts = p.split()
        if len(parts) != 2 or not re.fullmatch(NAME, parts[1]):
            raise TableError(line, "a parameter is TYPE NAME: '%s'" % p.strip())
        out.append((parts[0], parts[1]))
    return out


METHOD_ROW = re.compile(
    r"(\d+)\s+(" + NAME + r")(\s+oneway)?\s*\(([^)]*)\)\s*(?:->\s*\(([^)]*)\))?\s*$")


def parse(lines):
    packages, package, struct, interface = [], None, None, None
    for number, raw in enumerate(lines, 1):
        text = raw.split("#", 1)[0].rstrip()
        if not text.strip():
            continue
        indented = text[0].isspace()
        words = text.split()
        if not indented:
            struct = interface = None
            if words[0] == "package":
                if len(words) not in (2, 3) or not re.fullmatch(PACKAGE, words[1]) or (
                        len(words) == 3 and words[2] != "published"):
                    raise TableError(number, "package NAME@VERSION [published]")
                if any(p.name == words[1] for p in packages):
                    raise TableError(number, "package %s is described twice" % words[1])
                package = Package(words[1], len(words) == 3, number)
                packages.append(package)
                continue
            if package is None:
                raise TableError(number, "a row before the first package")
            if words[0] == "import" and len(words) == 2:
                package.imports.append((words[1], number))
            elif words[0] == "type" and len(words) == 3:
                if not re.fullmatch(TYPE_NAME, words[1]):
                    raise TableError(number, "type NAME TYPE: '%s'" % words[1])
                declare(package, words[1], number)
                package.types[words[1]] = (words[2], number)
            elif words[0] == "struct":
                m = re.fullmatch(r"struct (" + TYPE_NAME + r") size (\d+) align (\d+)", " ".join(words))
                if not m:
                    raise TableError(number, "struct NAME size N align A")
                declare(package, m.group(1), number)
                struct = Struct(package, m.group(1), int(m.group(2)), int(m.group(3)), number)
                package.structs[struct.name] = struct
            elif words[0] == "interface":
                m = re.fullmatch(r"interface (" + NAME + r")(?: : (\S+))?( stand-in)?",
                                 " ".join(words))
                if not m:
                    raise TableError(number, "interface NAME [: PARENT] [stand-in]")
                declare(package, m.group(1), number)
                interface = Interface(package, m.group(1), m.group(2), bool(m.group(3)), number)
                package.interfaces[interface.name] = interface
                package.order.append(interface.name)
            else:
                raise TableError(number, "unknown row: %s" % words[0])
            continue
        if struct is not None:
            if len(words) != 4 or words[0] != "field" or not words[3].isdigit():
                raise TableError(number, "field TYPE NAME OFFSET")
            struct.fields.append((words[1], words[2], int(words[3]), number))
        elif interface is not None:
            if interface.stand_in:
                raise TableError(number, "a stand-in interface has no methods")
            m = METHOD_ROW.fullmatch(text.strip())
            if not m:
                raise TableError(number, "CODE NAME [oneway] (ARGS) [-> (RESULTS)]")
            oneway = bool(m.group(3))
            results = split_params(m.group(5) or "", number)
            if oneway and m.group(5) is not None:
                raise TableError(number, "a oneway method has no results")
            interface.methods.append(Method(int(m.group(1)), m.group(2), oneway,
                                            split_params(m.group(4), number), results, number))
        else:
            raise TableError(number, "an indented row outside a struct or an interface")
    return packages


def declare(package, name, line):
    if name in package.types or name in package.structs or name in package.interfaces:
        raise TableError(line, "%s is declared twice in %s" % (name, package.name))


class Table:
    def __init__(self, packages):
        self.packages = {p.name: p for p in packages}
        self.ordered = packages

    def find(self, package, name, line):
        """The (package, kind, object) a type name means in a package."""
        if "::" in name:
            pkg_name, bare = name.split("::", 1)
            if pkg_name not in self.packages:
                raise TableError(line, "unknown package %s" % pkg_name)
            scopes = [self.packages[pkg_name]]
        else:
            bare = name
            scopes = [package] + [self.packages[i] for i, _ in package.imports if i in self.packages]
        for scope in scopes:
            if bare in scope.types:
                return scope, "type", scope.types[bare][0]
            if bare in scope.structs:
                return scope, "struct", scope.structs[bare]
            if bare in scope.interfaces:
                return scope, "interface", scope.interfaces[bare]
        raise TableError(line, "unknown type %s" % name)

    def layout(self, package, type_text, line, seen=()):
        """Size and alignment of a type as it sits in a parcel buffer."""
        if type_text in PRIMITIVES:
            return PRIMITIVES[type_text]
        m = re.fullmatch(r"vec<(.+)>", type_text)
        if m:
            self.layout(package, m.group(1), line, seen)
            return VECTOR
        m = re.fullmatch(r"(.+)\[(\d+)\]", type_text)
        if m:
            if int(m.group(2)) == 0:
                raise TableError(line, "an array of no elements: %s" % type_text)
            size, align = self.layout(package, m.group(1), line, seen)
            return size * int(m.group(2)), align
        scope, kind, obj = self.find(package, type_text, line)
        if kind == "type":
            if (scope.name, type_text) in seen:
                raise TableError(line, "type %s names itself" % type_text)
            return self.layout(scope, obj, line, seen + ((scope.name, type_text),))
        if kind == "struct":
            return obj.size, obj.align
        return 8, 8  # an interface: a binder object, not buffer data

    def canonical_type(self, package, type_text, line):
        if type_text in PRIMITIVES:
            return type_text
        m = re.fullmatch(r"vec<(.+)>", type_text)
        if m:
            return "vec<%s>" % self.canonical_type(package, m.group(1), line)
        m = re.fullmatch(r"(.+)\[(\d+)\]", type_text)
        if m:
            return "%s[%s]" % (self.canonical_type(package, m.group(1), line), m.group(2))
        scope, kind, obj = self.find(package, type_text, line)
        bare = type_text.split("::")[-1]
        return scope.name + "::" + bare

    def parent(self, interface):
        if interface.parent is None:
            return None
        scope, kind, obj = self.find(interface.package, interface.parent, interface.line)
        if kind != "interface":
            raise TableError(interface.line, "the parent %s is not an interface" % interface.parent)
        return obj

    def chain(self, interface):
        out, seen = [], set()
        while interface is not None:
            if interface.fq_name in seen:
                raise TableError(interface.line, "the chain of %s loops" % out[0].fq_name)
            seen.add(interface.fq_name)
            out.append(interface)
            interface = self.parent(interface)
        return out

    def check(self):
        for package in self.ordered:
            for name, line in package.imports:
                if name not in self.packages:
                    raise TableError(line, "unknown package %s" % name)
            for name, (type_text, line) in package.types.items():
                self.check_owner(package, name, line)
                self.layout(package, type_text, line, ((package.name, name),))
            for struct in package.structs.values():
                self.check_owner(package, struct.name, struct.line)
                self.check_struct(struct)
            for name in package.order:
                self.check_header_name(package.interfaces[name])
                self.check_interface(package.interfaces[name])

    def check_header_name(self, interface):
        header = interface.name + ".h"
        for command, files in PACKAGE_FILES.items():
            if header in files:
                raise TableError(interface.line, "the header of interface %s would be %s, the %s command's file"
                                 % (interface.name, header, command))

    def check_owner(self, package, name, line):
        owner = nested_owner(name)
        if owner is not None and owner not in package.interfaces:
            raise TableError(line, "%s is nested in %s, which is not an interface of %s"
                             % (name, owner, package.name))

    def check_struct(self, struct):
        offset, align = 0, 1
        for type_text, name, declared, line in struct.fields:
            size, field_align = self.layout(struct.package, type_text, line)
            offset = (offset + field_align - 1) // field_align * field_align
            if declared != offset:
                raise TableError(line, "%s.%s sits at %d, not %d" % (struct.name, name, offset, declared))
            offset += size
            align = max(align, field_align)
        size = (offset + align - 1) // align * align
        if (size, align) != (struct.size, struct.align):
            raise TableError(struct.line, "struct %s is %d bytes aligned to %d, not %d aligned to %d"
                             % (struct.name, size, align, struct.size, struct.align))

    def check_interface(self, interface):
        chain = self.chain(interface)
        root = chain[-1]
        if root.fq_name != "android.hidl.base@1.0::IBase":
            raise TableError(interface.line, "the chain of %s does not end at IBase" % interface.fq_name)
        inherited = sum(len(a.methods) for a in chain[1:])
        for a in chain[1:]:
            if a.stand_in and interface.methods and a is not root:
                raise TableError(interface.line, "%s extends the stand-in %s, whose methods are not known"
                                 % (interface.fq_name, a.fq_name))
        names = {m.name for a in chain[1:] for m in a.methods}
        for expected, method in enumerate(interface.methods, inherited + 1):
            if method.code != expected:
                raise TableError(method.line, "%s: code %d where %d comes next along the chain"
                                 % (method.name, method.code, expected))
            if method.name in names:
                raise TableError(method.line, "%s is declared twice along the chain" % method.name)
            names.add(method.name)
            for type_text, _ in method.args + method.results:
                self.layout(interface.package, type_text, method.line)

    def canonical(self, interface):
        """The interface's rows in one form: names resolved to their packages."""
        parent = self.parent(interface)
        lines = ["interface %s%s%s" % (interface.fq_name,
                                        " : " + parent.fq_name if parent else "",
                                        " stand-in" if interface.stand_in else "")]
        for m in interface.methods:
            def params(ps):
                return ", ".join("%s %s" % (self.canonical_type(interface.package, t, m.line), n)
                                 for t, n in ps)
            row = "  %d %s%s (%s)" % (m.code, m.name, " oneway" if m.oneway else "", params(m.args))
            if not m.oneway:
                row += " -> (%s)" % params(m.results)
            lines.append(row)
        return "\n".join(lines) + "\n"

    def interface(self, fq_name):
        pkg, _, name = fq_name.partition("::")
        if pkg not in self.packages or name not in self.packages[pkg].interfaces:
            raise KeyError(fq_name)
        return self.packages[pkg].interfaces[name]


def nested_owner(name):
    """The interface a type is nested in, or None for a package-level type."""
    return name.split(".", 1)[0] if "." in name else None


def namespace_of(package_name):
    name, version = package_name.split("@")
    return name.split("."), "V" + version.replace(".", "_")


def cxx_namespace(package_name):
    parts, version = namespace_of(package_name)
    return "::" + "::".join(parts + [version])


def folder_of(package_name):
    name, version = package_name.split("@")
    return "/".join(name.split(".") + [version])


# The most a method table may hold. Real tables are tens of KiB; the bound
# keeps an endless or huge input (/dev/zero, a log named by mistake) from
# being read whole.
MAX_TABLE_BYTES = 1 << 20


def read_bounded(path, limit):
    """The bytes of a file of at most limit bytes; TableError when it holds
    more. At most limit + 1 bytes are read."""
    with open(path, "rb") as f:
        data = f.read(limit + 1)
    if len(data) > limit:
        raise TableError(None, "more than %d bytes, larger than any method table can be" % limit)
    return data


def load(path):
    """The checked table of a file; OSError, UnicodeDecodeError or TableError
    (whose line is None for a table with no package at all, or one larger
    than MAX_TABLE_BYTES)."""
    text = read_bounded(path, MAX_TABLE_BYTES).decode("utf-8")
    packages = parse(text.splitlines())
    if not packages:
        raise TableError(None, "no package in the table")
    table = Table(packages)
    table.check()
    return table
