// DuckDB's count of the distinct prefixes of a listing file's lines, which
// bench/scale_out.py sets beside pathtrie.dask: the query a data engineer
// would write for "every directory and file the listing implies".
//
//   node duckdb_count.mjs MODULES_DIRECTORY LISTING_FILE THREADS
//
// Prints {"load_s": ..., "query_s": ..., "unique_paths": ...} as JSON. The
// listing's paths are relative and in normal form, so the paths they imply
// are their prefixes that end at a '/' or at the end.
import { createRequire } from "node:module";
import path from "node:path";

const [modules, file, threads] = process.argv.slice(2);
const require = createRequire(path.resolve(modules, "package.json"));
const { DuckDBInstance } = require("@duckdb/node-api");

const instance = await DuckDBInstance.create(":memory:", { threads: String(threads) });
const connection = await instance.connect();
const quoted = `'${file.replaceAll("'", "''")}'`;
let started = performance.now();
// One column a line: no quoting, no escapes, a delimiter that no path holds.
await connection.run(`CREATE TABLE lines AS SELECT path FROM read_csv(${quoted},
    columns = {'path': 'VARCHAR'}, header = false, delim = '\\t', quote = '', escape = '',
    auto_detect = false)`);
const loaded = performance.now();
const reader = await connection.runAndReadAll(`SELECT count(DISTINCT prefix) FROM (
    SELECT unnest(list_transform(range(1, len(parts) + 1),
                                 i -> array_to_string(parts[1:i], '/'))) AS prefix
    FROM (SELECT string_split(path, '/') AS parts FROM lines))`);
const queried = performance.now();
console.log(JSON.stringify({
    load_s: (loaded - started) / 1000,
    query_s: (queried - loaded) / 1000,
    unique_paths: Number(reader.getRows()[0][0]),
}));
