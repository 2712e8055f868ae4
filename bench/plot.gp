# SPDX-License-Identifier: MIT
# Round trip against codes per message and against clients, server beside
# the floor, from the data files that lumotrace_bench --out writes.
#   gnuplot -e "dir='bench/results'" bench/plot.gp
if (!exists("dir")) dir = "bench/results"
set terminal pngcairo size 1200,500 font ",10"
set output dir."/round_trips.png"
set multiplot layout 1,2
set logscale xy
set grid
set key top left
set ylabel "median round trip (us)"

set title "Round trip against codes per message"
set xlabel "codes per message (N)"
plot for [i=0:2] dir."/by_codes.dat" index i using 1:3 with linespoints lw 2 lc i + 1 \
         title sprintf("server, %s", word("1 16 128", i + 1))." clients", \
     for [i=0:2] dir."/by_codes.dat" index i using 1:2 with linespoints dt 2 lc i + 1 \
         title sprintf("floor, %s", word("1 16 128", i + 1))." clients"

set title "Round trip against clients sending at once"
set xlabel "clients"
plot for [i=0:4] dir."/by_clients.dat" index i using 1:3 with linespoints lw 2 lc i + 1 \
         title "server, N = ".word("1 2 16 256 5456", i + 1), \
     for [i=0:4] dir."/by_clients.dat" index i using 1:2 with linespoints dt 2 lc i + 1 \
         title "floor, N = ".word("1 2 16 256 5456", i + 1)
unset multiplot
