! Writes a partial-derivative file the way rftndr96 does: Fortran unformatted
! sequential records, one plain write statement per record.  The record-marker
! width is the compiler's (-frecord-marker=4 or =8).
!
!   write_partial OUT              blocks described on standard input
!   write_partial OUT gen NB NP NL NB blocks of NP points and NL layers, made up
!
! Description on standard input (list-directed, repeated until the end):
!   'STATION ' nrec
!   nzyear nzjday nzhour nzmin nzmon nzday rayp
!   nlow nhgh mmax mmax2 invdep gaussalp sum2o sum2p sum2r fitv invwgt dt btime otime
!   nrec point records, each: mmax derivatives, then obs pred res
! nrec is the number of point records written, whatever the window says.
program write_partial
    implicit none
    character(len=1024) :: outname, mode, arg
    integer :: nblock, npts, nlay

    if (command_argument_count() < 1) then
        write(0, '(a)') 'usage: write_partial OUT [gen NBLOCKS NPTS NLAYERS]'
        stop 2
    end if
    call get_command_argument(1, outname)
    open(unit=18, file=trim(outname), form='unformatted', access='sequential', status='replace')

    mode = ''
    if (command_argument_count() >= 1 + 1) call get_command_argument(2, mode)
    if (trim(mode) == 'gen') then
        call get_command_argument(3, arg)
        read(arg, *) nblock
        call get_command_argument(4, arg)
        read(arg, *) npts
        call get_command_argument(5, arg)
        read(arg, *) nlay
        call generate(nblock, npts, nlay)
    else
        call describe()
    end if
    close(18)

contains

    subroutine describe()
        character(len=8) :: kstnm
        integer :: nrec, ios, irec
        integer :: nzyear, nzjday, nzhour, nzmin, nzmon, nzday
        integer :: nlow, nhgh, mmax, mmax2, invdep
        real :: rayp, gaussalp, sum2o, sum2p, sum2r, fitv, invwgt, dt, btime, otime
        real, allocatable :: drdb(:)
        real :: obspred(3)

        do
            read(*, *, iostat=ios) kstnm, nrec
            if (ios /= 0) exit
            read(*, *) nzyear, nzjday, nzhour, nzmin, nzmon, nzday, rayp
            read(*, *) nlow, nhgh, mmax, mmax2, invdep, gaussalp, sum2o, sum2p, sum2r, &
                       fitv, invwgt, dt, btime, otime
            write(18) kstnm
            write(18) nzyear, nzjday, nzhour, nzmin, nzmon, nzday, rayp
            write(18) nlow, nhgh, mmax, mmax2, invdep, gaussalp, sum2o, sum2p, sum2r, &
                      fitv, invwgt, dt, btime, otime
            allocate(drdb(max(mmax, 0)))
            do irec = 1, nrec
                read(*, *) drdb, obspred
                write(18) drdb, obspred
            end do
            deallocate(drdb)
        end do
    end subroutine describe

    ! Values spread over many orders of magnitude and both signs, so that the
    ! table exercises every form of %g.
    subroutine generate(nblock, npts, nlay)
        integer, intent(in) :: nblock, npts, nlay
        character(len=8) :: kstnm
        integer :: ib, ipt, ilay, invdep
        real, allocatable :: drdb(:)
        real :: obspred(3)

        allocate(drdb(nlay))
        do ib = 1, nblock
            write(kstnm, '(a,i4.4)') 'ST', ib
            invdep = mod(ib, 2)
            write(18) kstnm
            write(18) 2026, 1 + mod(ib, 365), mod(ib, 24), mod(ib, 60), 1 + mod(ib, 12), &
                      1 + mod(ib, 28), 0.04 + 0.0001 * ib
            write(18) 1, npts, nlay, 2 * nlay, invdep, 2.5, 1.0, 2.0, 3.0, 95.5, 0.5, &
                      0.1, 5.0, 0.0
            do ipt = 1, npts
                do ilay = 1, nlay
                    drdb(ilay) = sin(0.37 * ipt * ilay + ib) * 10.0**(mod(ipt + 3 * ilay, 17) - 8)
                end do
                obspred(1) = cos(0.01 * ipt + ib)
                obspred(2) = obspred(1) * 0.98 + 1.0e-4 * sin(0.3 * ipt)
                obspred(3) = obspred(1) - obspred(2)
                write(18) drdb, obspred
            end do
        end do
        deallocate(drdb)
    end subroutine generate

end program write_partial
