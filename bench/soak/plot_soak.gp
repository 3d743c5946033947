# Draws the soak's samples: gnuplot -e "csv='soak.csv'; out='soak.svg'" plot_soak.gp
set terminal svg size 900,1000 dynamic font "sans,11"
set output out
set datafile separator ","
set key autotitle columnhead outside right
set xlabel "minutes"
set grid
set multiplot layout 4,1 title "Server under the soak load"

set ylabel "MB"
set yrange [0:*]
plot csv using ($1/60):($2/1024) with lines lw 2 title "resident size"

set ylabel "count"
plot csv using ($1/60):3 with lines lw 2 title "descriptors", \
     csv using ($1/60):5 with lines lw 2 title "connections", \
     csv using ($1/60):4 with lines lw 2 title "threads"

set ylabel "entries"
plot csv using ($1/60):6 with lines title "command queue", \
     csv using ($1/60):7 with lines title "send queue", \
     csv using ($1/60):8 with lines title "database queue", \
     csv using ($1/60):9 with lines title "replies waiting"

set ylabel "per second"
plot csv using ($1/60):($10/10) with lines title "time queries", \
     csv using ($1/60):($11/10) with lines title "tiles", \
     csv using ($1/60):($12/10) with lines title "position reports", \
     csv using ($1/60):($13/10) with lines title "object writes", \
     csv using ($1/60):($14/10) with lines title "logins", \
     csv using ($1/60):($15/10) with lines title "failures"
unset multiplot
