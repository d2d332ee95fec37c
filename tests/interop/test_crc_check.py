"""The "-crc_check" command on real work areas: the arithmetic self-test
first, then the schema sums with their step listing and one line per data
checksum row, all on standard output; a damaged store fails with status 1."""
import os
import re
import unittest

from kestrune_harness import KestruneTestCase, bin_with_one_record

BASE = "dc=example,dc=com"
SELF_TEST = (" init CRC: 4294967295\n7bit data: 3289208643\n"
             "8bit data: 1401776604\nboth data: 3355033011\n")


def data_rows(output):
    rows = {}
    tail = output.split("\nDataBase CRC's:\n", 1)[1]
    for line in tail.splitlines():
        m = re.match(r"^     (.{30}) +(\d+)  \( *(\d+)\)$", line)
        if m:
            rows[m.group(1).strip()] = (int(m.group(2)), int(m.group(3)))
    return rows


class CrcCheck(KestruneTestCase):
    def crc_check(self, work):
        return self.run_binary(["-path", ".", "-crc_check"], cwd=work.path, timeout=60)

    def test_listing_of_a_good_store(self):
        work = self.make_work_with_bin(bin_with_one_record("cn=x," + BASE, "x"),
                                       settings={"base_dn": BASE})
        result = self.crc_check(work)
        self.assertEqual(result.returncode, 0, work.log_text())
        out = result.stdout
        self.assertTrue(out.startswith(SELF_TEST), out[:200])
        self.assertIn("\n***************************\nDatabank and Schema are OK.\n***************************\n", out)
        self.assertRegex(out, r"Step 0000:  +\d+  objectClass ")
        sums = dict(re.findall(r"(?m)^ +Schema (Total|Fields|Struct): (\d+)$", out))
        self.assertEqual(int(sums["Total"]), (0xFFFFFFFF + int(sums["Fields"]) + int(sums["Struct"])) % 2**32)

        rows = data_rows(out)
        own, subtree = rows[BASE]
        self.assertNotEqual(own, 0xFFFFFFFF)  # the entry was summed
        self.assertEqual(own, subtree)  # no entries further down
        self.assertEqual(list(rows), [BASE])  # no bin at the root: no root row

        # Same store, same sums: the listing is what two servers compare.
        self.assertEqual(self.crc_check(work).stdout, out)

    def test_damaged_store_fails_after_the_self_test(self):
        work = self.make_work_with_bin(bin_with_one_record("cn=x," + BASE, "x", attribute_length=5000),
                                       settings={"base_dn": BASE})
        result = self.crc_check(work)
        self.assertEqual(result.returncode, 1, work.log_text())
        self.assertTrue(result.stdout.startswith(SELF_TEST))
        self.assertIn("\n%s\nDatabank and Schema are NOT OK, double check any error messages above.\n%s\n"
                      % ("*" * 70, "*" * 70), result.stdout)
        self.assertNotIn("DataBase CRC's:", result.stdout)
        self.assertFalse(os.path.exists(work.file("kestrune.pid")))


if __name__ == "__main__":
    unittest.main()
