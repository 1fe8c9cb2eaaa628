-- A sample car park for scripts/demo, on the parking tables (config_pos_hardware,
-- nama_pos, transaksi_parkir). Three exit terminals; three days of exits up to
-- yesterday, about two hundred of them: card payments of seven issuers whose
-- report records carry the merchant ID (characters 3 to 18), the terminal ID
-- (19 to 26) and the amount in hexadecimal (57 to 64), cash payments and free
-- exits of pass holders, none of them classified yet (rep_has_settle NULL);
-- one card payment with rep_bank '9'; a few unsettled card payments left over
-- from earlier days; and an older day that was settled long ago.
-- Card issuers by rep_bank: 0 Mandiri, 3 BNI, 2 BRI, 1 BRI Java, 5 BCA, 4 DKI, c QDX.

INSERT INTO config_pos_hardware (id_pos) VALUES (1), (2), (3);
INSERT INTO nama_pos (id, nama) VALUES
    (1, 'PINTU KELUAR UTARA'), (2, 'PINTU KELUAR SELATAN'), (3, 'PINTU KELUAR BASEMENT');

CREATE TEMPORARY TABLE issuer (n integer, code char(1), mid text);
INSERT INTO issuer VALUES
    (0, '0', '0000071000120001'), (1, '3', '0000885000100001'), (2, '2', '0000019871100004'),
    (3, '1', '0000019871100005'), (4, '5', '0000885000100000'), (5, '4', '0000090400100002'),
    (6, 'c', '0000060700100003');

-- One report record: 0 and the issuer code, merchant ID, terminal ID, card
-- number, exit time YYMMDDhhmmss, 00, amount, balance after it and a counter
-- (the last three in hexadecimal, most significant digit first).
CREATE FUNCTION pg_temp.report_record(code char, mid text, pos integer, card text,
                                      exit_time timestamp, amount integer, balance integer,
                                      counter integer) RETURNS text LANGUAGE sql AS $$
    SELECT '0' || code || mid || 'PK' || lpad(pos::text, 6, '0') || card
        || to_char(exit_time, 'YYMMDDHH24MISS') || '00'
        || upper(lpad(to_hex(amount), 8, '0')) || upper(lpad(to_hex(balance), 8, '0'))
        || upper(lpad(to_hex(counter), 8, '0'))
$$;

CREATE TEMPORARY TABLE exit_event AS
SELECT i,
       current_date - 3 + (i % 3) + time '06:00' + ((i * 37) % 1020) * interval '1 minute'
           + ((i * 13) % 60) * interval '1 second' AS exit_time,
       1 + (i / 3) % 3 AS pos,
       CASE WHEN i % 10 < 6 THEN 'card' WHEN i % 10 < 9 THEN 'cash' ELSE 'pass' END AS kind,
       (ARRAY[3000, 5000, 5000, 8000, 10000, 12000, 15000, 20000])[1 + (i * 11 + i / 5) % 8]
           AS amount,
       (i * 5 + i / 7) % 7 AS issuer_n,
       'B ' || (1000 + (i * 7919) % 9000) || ' '
           || chr(65 + (i * 3) % 26) || chr(65 + (i * 7) % 26) AS plate
FROM generate_series(0, 199) AS g(i);

INSERT INTO transaksi_parkir
    (waktu_keluar, bayar_keluar, no_pol, cara_bayar, rep_bank, rep_content, rep_has_settle,
     id_pintu_keluar)
SELECT e.exit_time,
       CASE e.kind WHEN 'pass' THEN 0 ELSE e.amount END,
       e.plate,
       CASE e.kind WHEN 'card' THEN 3 WHEN 'cash' THEN 1 ELSE 2 END,
       CASE e.kind WHEN 'card' THEN CASE WHEN e.i = 42 THEN '9' ELSE s.code END END,
       CASE e.kind WHEN 'card' THEN pg_temp.report_record(
           CASE WHEN e.i = 42 THEN '9' ELSE s.code END, s.mid, e.pos,
           '60320' || lpad(((e.i * 104729) % 100000000000)::text, 11, '0'),
           e.exit_time, e.amount, 250000 - e.amount * (1 + e.i % 9), e.i + 1) END,
       NULL,
       e.pos
FROM exit_event e JOIN issuer s ON s.n = e.issuer_n
ORDER BY e.exit_time;

-- Leftovers: card payments of earlier days that are still unsettled.
INSERT INTO transaksi_parkir
    (waktu_keluar, bayar_keluar, no_pol, cara_bayar, rep_bank, rep_content, rep_has_settle,
     id_pintu_keluar)
SELECT t, amount, plate, 3, s.code,
       pg_temp.report_record(s.code, s.mid, pos, '6032099' || lpad((v.n * 7717)::text, 9, '0'), t,
                             amount, 180000 - amount, 500 + v.n),
       0, pos
FROM (VALUES (1, current_date - 8 + time '07:12:05', 5000, 'B 7123 KL', 2, 0),
             (2, current_date - 8 + time '19:44:51', 8000, 'B 7124 KM', 2, 4),
             (3, current_date - 5 + time '11:03:27', 3000, 'B 7125 KN', 3, 1),
             (4, current_date - 5 + time '16:38:09', 12000, 'B 7126 KO', 1, 2),
             (5, current_date - 5 + time '21:15:40', 10000, 'B 7127 KP', 3, 4))
         AS v(n, t, amount, plate, pos, issuer_n)
JOIN issuer s ON s.n = v.issuer_n;

-- An older day, settled long ago: the run leaves it alone.
INSERT INTO transaksi_parkir
    (waktu_keluar, bayar_keluar, no_pol, cara_bayar, rep_bank, rep_content, rep_has_settle,
     id_pintu_keluar)
SELECT current_date - 12 + time '08:00' + i * interval '47 minutes', 5000,
       'B ' || (8000 + i) || ' ZZ', 3, s.code,
       pg_temp.report_record(s.code, s.mid, 1 + i % 3, '6032088' || lpad(i::text, 9, '0'),
                             current_date - 12 + time '08:00' + i * interval '47 minutes', 5000,
                             90000, 900 + i),
       1, 1 + i % 3
FROM generate_series(0, 11) AS g(i) JOIN issuer s ON s.n = i % 7;
