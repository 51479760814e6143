"""A short tour of travo: a folder of DBF tables used as a SQL database from Python.

Creates a Visual FoxPro table and a dBase III table (both with memo fields, the FoxPro one with a
production index) in a scratch folder, then queries and changes them with SQL.
"""

import datetime
import pathlib
import sys
import tempfile

import travo


def show(title, cursor):
    print(f"\n{title}")
    names = [d[0] for d in cursor.description]
    print("  " + " | ".join(names))
    for row in cursor:
        print("  " + " | ".join("NULL" if v is None else str(v) for v in row))


def main(folder):
    print(f"travo {travo.version}: tables in {folder}")

    # A folder given again holds the tables of the earlier run: they go first.
    conn = travo.connect(Database=folder, IgnoreBrokenTables=True)
    cur = conn.cursor()
    for table in ("orders", "customers"):
        cur.execute(f"DROP TABLE IF EXISTS {table}")
    conn.close()

    # A connection creates tables in the format its DBFFormat names. First a Visual FoxPro table
    # (.dbf with an .fpt memo and a .cdx production index): orders.
    conn = travo.connect(Database=folder, DBFFormat="VisualFoxPro", CodePage="WindowsANSILatin1")
    cur = conn.cursor()
    cur.execute("CREATE TABLE orders (order_no INTEGER, customer NUMERIC(6,0), amount NUMERIC(10,2),"
                " placed DATE, remark MEMO)")
    cur.execute("CREATE INDEX customer ON orders (customer)")
    orders = [(100 + i, 1 + i % 3, round(12.5 * (i + 1), 2),
               datetime.date(2026, 1 + i % 12, 1 + i), f"order {i}") for i in range(12)]
    cur.executemany("INSERT INTO orders VALUES (:1, :2, :3, :4, :5)", orders)
    conn.close()

    # Then a dBase III table (.dbf with a .dbt memo): customers. A connection with a fixed
    # format reads every table of the folder in it: IgnoreBrokenTables lets it pass over the
    # FoxPro table, which it cannot read as dBase III. Both tables name their code page (Windows
    # 1252) in their headers, so other programs read their text right.
    conn = travo.connect(Database=folder, DBFFormat="dBaseIII", CodePage="WindowsANSILatin1",
                         IgnoreBrokenTables=True)
    cur = conn.cursor()
    cur.execute("CREATE TABLE customers (id NUMERIC(6,0), name CHAR(30), city CHAR(20),"
                " since DATE, notes MEMO)")
    cur.executemany(
        "INSERT INTO customers (id, name, city, since, notes) VALUES (:id, :name, :city, :since, :notes)",
        [
            {"id": 1, "name": "Ada Lovelace", "city": "London",
             "since": datetime.date(1999, 3, 1), "notes": "pays on time"},
            {"id": 2, "name": "Jürgen Müller", "city": "Köln",
             "since": datetime.date(2004, 11, 23), "notes": None},
            {"id": 3, "name": "Chloé Durand", "city": "Lyon",
             "since": datetime.date(2012, 6, 30), "notes": "prefers e-mail"},
        ])
    conn.close()

    # Without DBFFormat each table is read in the format of its own file.
    conn = travo.connect(Database=folder)
    cur = conn.cursor()
    print(f"\nfiles: {', '.join(sorted(p.name for p in pathlib.Path(folder).iterdir()))}")

    cur.execute("SELECT order_no, amount, placed FROM orders WHERE customer = :customer",
                {"customer": 2})
    show("orders of customer 2 (answered through the production index):", cur)

    cur.execute("SELECT c.name, c.city, COUNT(*) AS orders, SUM(o.amount) AS total"
                " FROM customers c JOIN orders o ON o.customer = c.id"
                " GROUP BY c.name, c.city ORDER BY total DESC")
    show("a JOIN of the dBase III and the Visual FoxPro table, with an aggregate:", cur)

    # Changes in a transaction: autocommit off, then rolled back.
    conn.autocommit = False
    cur.execute("UPDATE orders SET amount = amount * 2 WHERE customer = :c", {"c": 1})
    print(f"\nUPDATE doubled {cur.rowcount} amounts inside a transaction")
    cur.execute("SELECT SUM(amount) FROM orders")
    print(f"  total inside the transaction: {cur.fetchone()[0]}")
    conn.rollback()
    cur.execute("SELECT SUM(amount) FROM orders")
    print(f"  total after rollback:         {cur.fetchone()[0]}")
    conn.autocommit = True

    # An UPDATE that stays, a DELETE, and PACK, which removes deleted records from the file.
    cur.execute("UPDATE customers SET city = :city WHERE id = :id", {"city": "Paris", "id": 3})
    cur.execute("DELETE FROM orders WHERE amount < :limit", {"limit": 40})
    print(f"\nUPDATE moved a customer; DELETE removed {cur.rowcount} orders")
    cur.execute("PACK orders")
    cur.execute("SELECT c.name, c.city, o.order_no, o.remark FROM orders o"
                " JOIN customers c ON c.id = o.customer ORDER BY o.order_no LIMIT 4")
    show("after PACK, the first orders left:", cur)
    conn.close()


if __name__ == "__main__":
    if len(sys.argv) > 1:
        target = pathlib.Path(sys.argv[1])
        target.mkdir(parents=True, exist_ok=True)
        main(str(target))
    else:
        with tempfile.TemporaryDirectory(prefix="travo-demo-") as scratch:
            main(scratch)
