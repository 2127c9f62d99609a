// Helpers of the clear and byte-count end-to-end tests: the summary line of
// a job word, and python3 as the independent oracle for byte-count tables.
#pragma once

#include <cstdio>
#include <string>

#include "cmd_output.h"
#include "eng_run.h"

namespace eng {

// The summary line "N bytes (S) WORD, [DURATION], RATE" of stderr (the last
// one), or "" when there is none.
inline std::string summary_line(const std::string &err, const std::string &word)
{
    std::string found;
    for (const std::string &line : lines_of(err)) {
        std::string l = line;
        if (l.rfind("\033[", 0) == 0) l = l.substr(l.find('m') + 1);
        if (l.find(" bytes (") != std::string::npos && l.find(") " + word + ", [") != std::string::npos) found = l;
    }
    return found;
}

// The byte total of the summary line of WORD, or -1 when there is no
// such line or it is not of the form "N bytes (S) WORD, [D], R".
inline long long summary_bytes(const std::string &err, const std::string &word)
{
    std::string line = summary_line(err, word);
    size_t sp = line.find(' ');
    if (sp == 0 || sp == std::string::npos || line.find_first_not_of("0123456789") != sp) return -1;
    std::string head = line.substr(0, line.find(") " + word + ", [") + 2 + word.size());
    if (!is_summary_line(line, head)) return -1;
    return std::stoll(line.substr(0, sp));
}

// The byte-count table on stderr: the header line and the 256 rows after
// it, or "" when there is no header.
inline std::string table_of(const std::string &err)
{
    size_t at = err.find("Hex\tDec\tChr\tNo\t%\n");
    if (at == std::string::npos) return "";
    size_t end = at;
    for (int i = 0; i < 257 && end != std::string::npos; i++) {
        end = err.find('\n', end);
        if (end != std::string::npos) end++;
    }
    return end == std::string::npos ? err.substr(at) : err.substr(at, end - at);
}

// Runs python3 on a script file with arguments; its stdout, or a marker
// that never equals a real answer.
inline std::string python_run(const std::string &script_path, const std::string &args)
{
    return cmd_output("/usr/bin/python3 " + script_path + " " + args);
}

// The expected table of bytes [start, end) of a file, as python3 counts
// and formats it.
inline std::string python_table(const std::string &dir, const std::string &file, long long start, long long end)
{
    static const char script[] =
        "import sys\n"
        "d = open(sys.argv[1], 'rb').read()[int(sys.argv[2]):int(sys.argv[3])]\n"
        "c = [d.count(bytes([v])) for v in range(256)]\n"
        "t = sum(c)\n"
        "out = 'Hex\\tDec\\tChr\\tNo\\t%\\n'\n"
        "for i in range(256):\n"
        "    ch = chr(i) if 32 <= i <= 126 else '.'\n"
        "    p = c[i] / t * 100 if t else float('nan')\n"
        "    out += '%02X\\t%d\\t%s\\t%d\\t%0.2f%%\\n' % (i, i, ch, c[i], p)\n"
        "sys.stdout.write(out)\n";
    std::string sp = dir + "/table.py";
    if (!file_exists(sp) && !write_file(sp, script)) return "<script not written>";
    return python_run(sp, "'" + file + "' " + std::to_string(start) + " " + std::to_string(end));
}

}  // namespace eng
