# SPDX-License-Identifier: MIT
# Round-trip latency by message size from net_bench's latency.dat: the median of each (solid) and
# its p99 (dashed). gnuplot -e "data='latency.dat'; output='latency.png'" latency.gp
set terminal pngcairo size 800,480 font ",10"
set output output
set datafile missing "NaN"
set title "Round trip over loopback TCP"
set xlabel "message size (bytes)"
set ylabel "round trip (microseconds)"
set logscale x
set xtics ("64" 64, "4 KiB" 4096, "30,000" 30000)
set xrange [40:50000]
set yrange [0:*]
set key top left
set grid ytics
plot data using 1:2 with linespoints lw 2 pt 7 lc rgb "#555555" title "raw TCP (median)", \
     data using 1:4 with linespoints lw 2 pt 5 lc rgb "#1f77b4" title "gci+tcpnet sync", \
     data using 1:6 with linespoints lw 2 pt 9 lc rgb "#2ca02c" title "gci+tcpnet nowait", \
     data using 1:8 with linespoints lw 2 pt 11 lc rgb "#d62728" title "ZeroMQ REQ/REP", \
     data using 1:3 with lines dt 2 lc rgb "#555555" notitle, \
     data using 1:5 with lines dt 2 lc rgb "#1f77b4" notitle, \
     data using 1:7 with lines dt 2 lc rgb "#2ca02c" notitle, \
     data using 1:9 with lines dt 2 lc rgb "#d62728" notitle, \
     NaN with lines dt 2 lc rgb "#555555" title "p99 of each (dashed)"
