// Dumps tables of a Jet file through mdb-reader in a line format the C++
// tests parse: "T\t<name>\t<rowCount>\t<row total>", "C\t<col>\t<col>...",
// then one "R" line per row of typed fields: \N null, B0/B1 boolean,
// N<number>, S<text>, D<ISO date>, X<hex bytes>.  Tabs, newlines and
// backslashes in texts are escaped as \t, \n, \r and \\.
import { readFileSync } from "node:fs";
import MDBReader from "mdb-reader";

const [file, ...wanted] = process.argv.slice(2);
const reader = new MDBReader(readFileSync(file));
const names = wanted.length ? wanted : reader.getTableNames({ normalTables: true, systemTables: false });
const esc = (s) => s.replace(/\\/g, "\\\\").replace(/\t/g, "\\t").replace(/\n/g, "\\n").replace(/\r/g, "\\r");
const field = (v) => {
  if (v === null || v === undefined) return "\\N";
  if (typeof v === "boolean") return v ? "B1" : "B0";
  if (typeof v === "number" || typeof v === "bigint") return "N" + String(v);
  if (typeof v === "string") return "S" + esc(v);
  if (v instanceof Date) return "D" + v.toISOString();
  if (v instanceof Uint8Array) return "X" + Buffer.from(v).toString("hex").toUpperCase();
  return "S" + esc(JSON.stringify(v));
};
const out = [];
for (const name of names) {
  const table = reader.getTable(name);
  const columns = table.getColumnNames();
  const rows = table.getData();
  out.push(["T", name, String(table.rowCount), String(rows.length)].join("\t"));
  out.push(["C", ...columns].join("\t"));
  for (const row of rows) out.push(["R", ...columns.map((c) => field(row[c]))].join("\t"));
}
process.stdout.write(out.join("\n") + "\n");
